// An event's identity as a 64-bit hash: what makes the copies of one event
// that different relays deliver the same event, whatever seq each gave it.
// The hash is stable (the same on every build and machine), so that it may be
// stored beside an event and compared after a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driftwire/core/event.hpp"

namespace driftwire {

// SipHash-1-3 with a fixed key over a sequence of framed fields: each text is
// preceded by its length, so that no two different field lists give the same
// bytes. A keyed PRF rather than a plain multiply-mix, so that an account
// cannot craft an event whose identity hashes like another account's without
// some 2^64 tries; the key is public, which makes the hash stable.
class IdentityHasher {
 public:
  IdentityHasher() noexcept;  // the fixed key
  IdentityHasher(std::uint64_t key0, std::uint64_t key1) noexcept;

  IdentityHasher& add(std::uint64_t value) noexcept;
  IdentityHasher& add(std::string_view text) noexcept;
  IdentityHasher& add_bytes(std::span<const std::uint8_t> bytes) noexcept;
  // Bytes without their length in front: plain SipHash of what is added so.
  IdentityHasher& add_raw(std::span<const std::uint8_t> bytes) noexcept;

  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // bytes not yet making a whole word, little-endian
  std::uint64_t total_ = 0;  // bytes added
};

// A commit event: (did, rev, the operation's index in its commit).
std::uint64_t commit_identity(std::string_view did, std::string_view rev,
                              std::size_t operation_index) noexcept;

// A #sync frame: (did, rev).
std::uint64_t sync_identity(std::string_view did, std::string_view rev) noexcept;

// Identity and account events: (did, kind, the frame body without `seq` and
// `time`). The caller hands the body's remaining values, each as the text or
// bytes it holds, in the body's key order; a value that is absent is left out
// (with its key) by the caller, so `{"handle": absent}` and `{}` agree.
struct BodyValue {
  std::string_view key;
  std::string_view value;
};
std::uint64_t repo_event_identity(std::string_view did, EventKind kind,
                                  std::span<const BodyValue> body) noexcept;

// The same from the decoder's views: #identity {did, handle}, #account {did,
// active, status}.
std::uint64_t identity_event_identity(const IdentityView& identity) noexcept;
std::uint64_t account_event_identity(const AccountView& account) noexcept;

// Any event: a commit needs its operation's index in the commit.
std::uint64_t event_identity(const EventView& event, std::size_t operation_index = 0) noexcept;

}  // namespace driftwire
