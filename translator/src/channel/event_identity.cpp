/*
 * Turns an event into a stable 64-bit number by feeding its fields through a keyed hash. The
 * per-kind functions at the end start a hasher with a tag, add the fields in a fixed order and
 * call finish(). Texts and integers all pass through add_raw(), which cuts the byte stream into
 * 8-byte words for compress() and keeps the remainder in the hasher. Tags, field order and literal
 * texts are part of the result, so altering one changes the identities already stored.
 */
#include "channel/event_identity.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace driftwire {
namespace {

// The fixed key: the first 16 bytes of SHA-256("driftwire event identity"),
// read as two little-endian words. Changing it changes every stored identity.
constexpr std::uint64_t kKey0 = 0xf79e32f4e2529728;
constexpr std::uint64_t kKey1 = 0x70e757effe8186d5;

// One tag per kind of identity, so that different kinds never share one.
enum Tag : std::uint64_t { kCommitTag = 1, kSyncTag = 2, kRepoEventTag = 3 };

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return std::rotl(x, b); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

IdentityHasher::IdentityHasher() noexcept : IdentityHasher(kKey0, kKey1) {}

IdentityHasher::IdentityHasher(std::uint64_t key0, std::uint64_t key1) noexcept
    : v0_(key0 ^ 0x736f6d6570736575),
      v1_(key1 ^ 0x646f72616e646f6d),
      v2_(key0 ^ 0x6c7967656e657261),
      v3_(key1 ^ 0x7465646279746573) {}

void IdentityHasher::compress(std::uint64_t word) noexcept {
  v3_ ^= word;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

// The result depends on the bytes, not on how calls split them. With 3 bytes pending, 15 more are
// taken as 5 that complete the word, one whole word of 8, and 2 left in tail_.
IdentityHasher& IdentityHasher::add_raw(std::span<const std::uint8_t> bytes) noexcept {
  const auto add_byte = [this](std::uint8_t b) {
    tail_ |= std::uint64_t{b} << (8 * (total_ % 8));
    if (++total_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  };
  std::size_t i = 0;
  while (i < bytes.size() && total_ % 8 != 0) add_byte(bytes[i++]);
  for (; bytes.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // memcpy reads in the machine's byte order; the swap gives the little-endian word that
    // add_byte would have built.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    compress(word);
    total_ += 8;
  }
  while (i < bytes.size()) add_byte(bytes[i++]);
  return *this;
}

IdentityHasher& IdentityHasher::add(std::uint64_t value) noexcept {
  std::array<std::uint8_t, 8> le;
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  add_raw(le);
  return *this;
}

IdentityHasher& IdentityHasher::add(std::string_view text) noexcept {
  add(static_cast<std::uint64_t>(text.size()));
  add_raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return *this;
}

IdentityHasher& IdentityHasher::add_bytes(std::span<const std::uint8_t> bytes) noexcept {
  add(static_cast<std::uint64_t>(bytes.size()));
  add_raw(bytes);
  return *this;
}

// Works on copies of the state, so the hasher is unchanged and may take more fields afterwards.
std::uint64_t IdentityHasher::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // tail_ holds at most 7 bytes here, so the top byte is free for the length modulo 256: after 18
  // bytes it is 18, above two tail bytes. This tells trailing zero bytes from absent ones.
  const std::uint64_t last = tail_ | (total_ << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t commit_identity(std::string_view did, std::string_view rev,
                              std::size_t operation_index) noexcept {
  return IdentityHasher().add(kCommitTag).add(did).add(rev).add(operation_index).finish();
}

std::uint64_t sync_identity(std::string_view did, std::string_view rev) noexcept {
  return IdentityHasher().add(kSyncTag).add(did).add(rev).finish();
}

std::uint64_t repo_event_identity(std::string_view did, EventKind kind,
                                  std::span<const BodyValue> body) noexcept {
  IdentityHasher h;
  h.add(kRepoEventTag).add(did).add(static_cast<std::uint64_t>(kind)).add(body.size());
  // Pairs are hashed in the order given, so the same values in another order give another
  // identity.
  for (const BodyValue& v : body) h.add(v.key).add(v.value);
  return h.finish();
}

std::uint64_t identity_event_identity(const IdentityView& identity) noexcept {
  BodyValue body[2] = {{"did", identity.did}};
  std::size_t n = 1;
  if (identity.handle) body[n++] = {"handle", *identity.handle};
  return repo_event_identity(identity.did, EventKind::kIdentity, std::span(body, n));
}

std::uint64_t account_event_identity(const AccountView& account) noexcept {
  // `active` is hashed as text; a caller that builds the body itself must use the same words to
  // get the same identity.
  BodyValue body[3] = {{"did", account.did}, {"active", account.active ? "true" : "false"}};
  std::size_t n = 2;
  if (account.status) body[n++] = {"status", *account.status};
  return repo_event_identity(account.did, EventKind::kAccount, std::span(body, n));
}

std::uint64_t event_identity(const EventView& event, std::size_t operation_index) noexcept {
  switch (event.kind) {
    case EventKind::kCommit:
      // A commit event without its commit view hashes an empty rev, leaving did and index to tell
      // it apart.
      return commit_identity(event.did, event.commit ? event.commit->rev : std::string_view{},
                             operation_index);
    case EventKind::kIdentity:
      if (event.identity) return identity_event_identity(*event.identity);
      break;
    case EventKind::kAccount:
      if (event.account) return account_event_identity(*event.account);
      break;
  }
  // Reached when the kind's view is absent: the body count is 0, so the hashed bytes differ from
  // those of an event with a body.
  return repo_event_identity(event.did, event.kind, {});
}

}  // namespace driftwire
