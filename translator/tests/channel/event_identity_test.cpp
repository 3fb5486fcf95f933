#include "channel/event_identity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace driftwire {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SipHash-1-3 with a zero key, as CPython computes hash(bytes) with
// PYTHONHASHSEED=0 (an independent implementation); lengths across the word
// boundary and the tail.
TEST(IdentityHasher, IsSipHash13) {
  const struct {
    std::string_view input;
    std::uint64_t hash;
  } cases[] = {
      {"a", 4644417185603328019u},
      {"abcdefgh", 4574395652268504554u},
      {"driftwire event identity!", 4667120500532560016u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentityHasher(0, 0).add_raw(bytes(c.input)).finish(), c.hash) << c.input;
    // Fed in pieces that straddle words, the same.
    IdentityHasher pieces(0, 0);
    for (std::size_t at = 0; at < c.input.size(); at += 3)
      pieces.add_raw(bytes(c.input.substr(at, 3)));
    EXPECT_EQ(pieces.finish(), c.hash) << c.input;
  }
}

TEST(EventIdentity, StableAcrossBuilds) {
  // Stored beside events and compared after a restart: a change here breaks
  // the refill of the window from a log an older build wrote.
  EXPECT_EQ(commit_identity("did:plc:viwnwcgcmf5fc7jbotb7pi4u", "3n4oisbzud22z", 0),
            0x3fa530b84e107abdu);
  const IdentityView identity{1, "did:plc:viwnwcgcmf5fc7jbotb7pi4u", "t", "alice.test"};
  EXPECT_EQ(identity_event_identity(identity), 0xbffa0f6d4ff37cb7u);
}

TEST(EventIdentity, DifferentFieldsDifferentIdentities) {
  const std::string_view did = "did:plc:viwnwcgcmf5fc7jbotb7pi4u";
  const BodyValue handle[] = {{"did", did}, {"handle", "alice.test"}};
  const BodyValue other_handle[] = {{"did", did}, {"handle", "alice.tes"}};
  const BodyValue moved_boundary[] = {{"did", did}, {"handlea", "lice.test"}};
  const std::uint64_t ids[] = {
      commit_identity(did, "3n4oisbzud22z", 0),
      commit_identity(did, "3n4oisbzud22z", 1),
      commit_identity(did, "3n4oisbzud22y", 0),
      commit_identity("did:plc:viwnwcgcmf5fc7jbotb7pi4v", "3n4oisbzud22z", 0),
      // The boundary between did and rev moved: framing keeps them apart.
      commit_identity("did:plc:viwnwcgcmf5fc7jbotb7pi4u3", "n4oisbzud22z", 0),
      sync_identity(did, "3n4oisbzud22z"),
      repo_event_identity(did, EventKind::kIdentity, handle),
      repo_event_identity(did, EventKind::kAccount, handle),
      repo_event_identity(did, EventKind::kIdentity, other_handle),
      repo_event_identity(did, EventKind::kIdentity, moved_boundary),
      repo_event_identity(did, EventKind::kIdentity, {}),
  };
  EXPECT_EQ(std::set<std::uint64_t>(std::begin(ids), std::end(ids)).size(), std::size(ids));
}

TEST(EventIdentity, SeqAndTimeLeftOut) {
  // Two relays number the same #identity and #account differently and may
  // stamp another time; the rest of the body decides.
  IdentityView a{1, "did:plc:x", "2026-12-15T03:23:53.524Z", "alice.test"};
  IdentityView b{9001, "did:plc:x", "2026-12-15T03:23:54.000Z", "alice.test"};
  EXPECT_EQ(identity_event_identity(a), identity_event_identity(b));
  b.handle.reset();
  EXPECT_NE(identity_event_identity(a), identity_event_identity(b));

  AccountView c{2, "did:plc:x", "2026-12-15T03:23:53.524Z", false, "takendown"};
  AccountView d{7002, "did:plc:x", "2026-12-15T03:24:00.000Z", false, "takendown"};
  EXPECT_EQ(account_event_identity(c), account_event_identity(d));
  d.status = "deactivated";
  EXPECT_NE(account_event_identity(c), account_event_identity(d));
  d.status.reset();
  d.active = true;
  AccountView e = d;
  e.active = false;
  EXPECT_NE(account_event_identity(d), account_event_identity(e));
}

TEST(EventIdentity, FromTheEventView) {
  EventView commit;
  commit.did = "did:plc:x";
  commit.commit.emplace().rev = "rev1";
  EXPECT_EQ(event_identity(commit, 3), commit_identity("did:plc:x", "rev1", 3));

  EventView identity;
  identity.did = "did:plc:x";
  identity.kind = EventKind::kIdentity;
  identity.identity = IdentityView{5, "did:plc:x", "t", "h.test"};
  EXPECT_EQ(event_identity(identity), identity_event_identity(*identity.identity));

  EventView account;
  account.did = "did:plc:x";
  account.kind = EventKind::kAccount;
  account.account.emplace();
  account.account->did = "did:plc:x";
  account.account->active = true;
  EXPECT_EQ(event_identity(account), account_event_identity(*account.account));
}

}  // namespace
}  // namespace driftwire
