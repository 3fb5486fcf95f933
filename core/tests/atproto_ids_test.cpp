/*
 * Checks the identifier predicates is_nsid, is_nsid_prefix and is_did against tables of accepted
 * and refused strings. The first table gives both NSID answers for each string, so a full name
 * must fail as a prefix and a prefix must fail as a name. Length limits are met exactly and then
 * passed by one character.
 */
#include "driftwire/core/atproto_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace driftwire {
namespace {

struct Case {
  std::string text;
  bool nsid;
  bool prefix;
};

// segments(3, 2) gives "aa.aa.aa": n runs joined by dots, with no dot at either end.
std::string segments(int n, std::size_t size) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "." : "") + std::string(size, 'a');
  return out;
}

TEST(AtprotoIds, NsidsAndPrefixes) {
  const std::string s63(63, 'a');
  const Case cases[] = {
      {"app.bsky.feed.post", true, false},
      {"com.example.fooBar", true, false},
      {"a.b.c", true, false},
      {"a-b.c-d.e9", true, false},
      {"app.bsky.feed.9post", true, false},  // only the first segment may not start with a digit
      {"app.bsky", false, false},            // two segments
      {"app", false, false},
      {"", false, false},
      {"9app.bsky.feed", false, false},
      {"app.bsky.feed-post", false, false},  // the name has no hyphen
      {"app.-bsky.post", false, false},
      {"app.bsky-.post", false, false},
      {"app..post", false, false},
      {".app.bsky.post", false, false},
      {"app.bsky.post.", false, false},
      {"app.bs_ky.post", false, false},
      {"app.bsky.pöst", false, false},
      {"app.bsky.post ", false, false},
      {s63 + ".b.c", true, false},
      {s63 + "a.b.c", false, false},  // a 64-character segment
      {"app.bsky.graph.*", false, true},
      {"app.*", false, true},
      {"app.bsky.feed.post.*", false, true},
      {"a-b.c.*", false, true},
      {"*", false, false},
      {".*", false, false},
      {"app.bsky.*.post", false, false},
      {"app.bsky*", false, false},
      {"app.bsky.graph.f*", false, false},
      {"9app.*", false, false},
      {"app-.*", false, false},
      {"app..*", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_nsid(c.text), c.nsid);
    EXPECT_EQ(is_nsid_prefix(c.text), c.prefix);
  }
}

TEST(AtprotoIds, NsidLengthLimit) {
  std::string at_limit = segments(4, 63) + "." + std::string(61, 'b');  // 4*63 + 4 + 61
  ASSERT_EQ(at_limit.size(), 317u);
  EXPECT_TRUE(is_nsid(at_limit));
  // One more letter makes the last segment 62 long, still under the 63 allowed, so only the total
  // of 318 can cause the refusal.
  EXPECT_FALSE(is_nsid(at_limit + "b"));
  // 255 for the four segments and the dots between them, then 1 + 59 + 2 gives 317: the .* counts
  // toward the limit.
  std::string prefix = segments(4, 63) + "." + std::string(59, 'a') + ".*";
  ASSERT_EQ(prefix.size(), 317u);
  EXPECT_TRUE(is_nsid_prefix(prefix));
  EXPECT_FALSE(is_nsid_prefix("a" + prefix));
}

// A colon or a percent escape is fine inside the last part, but the text may not end in a colon or
// a bare percent sign.
TEST(AtprotoIds, Dids) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"did:plc:z72i7hdynmk6r22z27h6tvur", true},
      {"did:web:example.com", true},
      {"did:web:localhost%3A8080", true},
      {"did:key:zQ3sh-_.:x", true},
      {"did:a:b", true},
      {"did:plc:", false},
      {"did:plc", false},
      {"did::abc", false},
      {"did:PLC:abc", false},
      {"did:pl1:abc", false},
      {"DID:plc:abc", false},
      {"did:plc:abc:", false},
      {"did:plc:abc%", false},
      {"did:plc:a/b", false},
      {"did:plc:a b", false},
      {"did:plc:é", false},
      {"", false},
      {"did:plc:" + std::string(2040, 'a'), true},  // 2048 in all
      {"did:plc:" + std::string(2041, 'a'), false},
  };
  for (const auto& c : cases) {
    // Two rows run past 2000 characters, so the trace is cut.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_did(c.text), c.ok);
  }
}

}  // namespace
}  // namespace driftwire
