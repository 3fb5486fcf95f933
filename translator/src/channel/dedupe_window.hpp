// The identities of recently delivered events, so that the copy of an event
// that a second relay delivers is recognised and dropped. Each identity (a
// 64-bit hash, channel/event_identity.hpp) is remembered for at least the
// window and at most an eighth of it longer, in 11 to 23 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace driftwire {

// An open-addressing table of 8-byte slots, linear probing: 56 bits of the
// identity and, in the low byte, the time bucket it was first seen in (eight
// buckets to a window). Whenever a new bucket begins, one pass over the table
// forgets the identities that have aged out, so that every identity present
// is one to report. Nothing is allocated per event: the table doubles when it
// is 70% full and halves on a pass that finds it under 35%.
class DedupeWindow {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr int kBucketsPerWindow = 8;

  explicit DedupeWindow(std::chrono::milliseconds window);

  // True when `identity` was first seen within the window before `now`: a
  // duplicate. Otherwise remembers it as first seen at `now` and returns false.
  // A clock that goes back counts as standing still.
  bool seen_or_insert(std::uint64_t identity, Clock::time_point now);

  std::size_t size() const noexcept { return count_; }
  // The table's heap bytes and the object itself.
  std::size_t memory_bytes() const noexcept;

 private:
  static constexpr std::uint64_t kStampBits = 0xff;
  static constexpr std::size_t kMinCapacity = 1024;

  std::size_t home(std::uint64_t slot) const noexcept { return (slot >> 8) & mask_; }
  bool expired(std::uint64_t slot) const noexcept;
  void advance(std::int64_t bucket);
  void forget_aged() noexcept;
  void remove_at(std::size_t i) noexcept;
  void rehash(std::size_t capacity);

  std::int64_t bucket_ms_;
  std::int64_t bucket_ = INT64_MIN;   // the current bucket; none before the first call
  std::vector<std::uint64_t> slots_;  // 0: empty
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace driftwire
