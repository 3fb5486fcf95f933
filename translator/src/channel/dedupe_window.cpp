#include "channel/dedupe_window.hpp"

#include <algorithm>
#include <bit>

namespace driftwire {
namespace {

// The smallest power of two that holds `count` entries at most 70% full.
std::size_t capacity_for(std::size_t count, std::size_t minimum) {
  return std::max(minimum, std::bit_ceil(count * 10 / 7 + 1));
}

}  // namespace

DedupeWindow::DedupeWindow(std::chrono::milliseconds window)
    : bucket_ms_(
          std::max<std::int64_t>(1, (window.count() + kBucketsPerWindow - 1) / kBucketsPerWindow)),
      slots_(kMinCapacity, 0),
      mask_(kMinCapacity - 1) {}

std::size_t DedupeWindow::memory_bytes() const noexcept {
  return slots_.capacity() * sizeof(std::uint64_t) + sizeof(*this);
}

bool DedupeWindow::expired(std::uint64_t slot) const noexcept {
  // Stamps are the bucket number's low byte; no entry outlives 9 buckets, so
  // the difference modulo 256 is exact.
  const std::uint64_t age = (static_cast<std::uint64_t>(bucket_) - slot) & kStampBits;
  return age > kBucketsPerWindow;
}

bool DedupeWindow::seen_or_insert(std::uint64_t identity, Clock::time_point now) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Floor division, for times before the epoch as well.
  const std::int64_t bucket = ms / bucket_ms_ - (ms % bucket_ms_ < 0 ? 1 : 0);
  if (bucket > bucket_) advance(bucket);

  std::uint64_t key = identity & ~kStampBits;
  if (key == 0) key = kStampBits + 1;  // 0 marks an empty slot
  std::size_t i = home(key);
  for (std::uint64_t s; (s = slots_[i]) != 0; i = (i + 1) & mask_)
    if ((s & ~kStampBits) == key) return true;

  if ((count_ + 1) * 10 > slots_.size() * 7) {
    rehash(slots_.size() * 2);
    for (i = home(key); slots_[i] != 0;) i = (i + 1) & mask_;
  }
  slots_[i] = key | (static_cast<std::uint64_t>(bucket_) & kStampBits);
  ++count_;
  return false;
}

void DedupeWindow::advance(std::int64_t bucket) {
  const bool all_aged = bucket_ == INT64_MIN || bucket - bucket_ > kBucketsPerWindow;
  bucket_ = bucket;
  if (count_ == 0) return;
  if (all_aged) {
    std::fill(slots_.begin(), slots_.end(), 0);
    count_ = 0;
  } else {
    forget_aged();
  }
  if (slots_.size() > kMinCapacity && count_ * 100 < slots_.size() * 35)
    rehash(capacity_for(count_, kMinCapacity));
}

void DedupeWindow::forget_aged() noexcept {
  // Start after an empty slot (there is one: the table is at most 70% full),
  // so that no run of entries wraps past the start. Removing shifts later
  // entries of a run back, never past the position being looked at.
  std::size_t start = 0;
  while (slots_[start] != 0) ++start;
  for (std::size_t n = 1; n < slots_.size(); ++n) {
    const std::size_t p = (start + n) & mask_;
    while (slots_[p] != 0 && expired(slots_[p])) remove_at(p);
  }
}

void DedupeWindow::remove_at(std::size_t i) noexcept {
  --count_;
  std::size_t j = i;
  for (;;) {
    slots_[i] = 0;
    for (;;) {
      j = (j + 1) & mask_;
      if (slots_[j] == 0) return;
      // The entry at j stays when its home lies cyclically in (i, j]:
      // moved to i, a lookup from its home would no longer reach it.
      const std::size_t k = home(slots_[j]);
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    slots_[i] = slots_[j];
    i = j;
  }
}

void DedupeWindow::rehash(std::size_t capacity) {
  std::vector<std::uint64_t> old(capacity, 0);
  old.swap(slots_);
  mask_ = capacity - 1;
  for (const std::uint64_t s : old) {
    if (s == 0) continue;
    std::size_t i = home(s);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace driftwire
