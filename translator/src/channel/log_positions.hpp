// The event log's positions, handed out where events enter the channel: each
// event the log is to store gets its position before it is built, so the
// event never changes once outputs share it. Positions run 1, 2, 3, ... in
// emission order without gaps, continuing what the log held at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "channel/published_event.hpp"

namespace driftwire {

class LogPositions {
 public:
  // `stored_seq`: the seq of the latest frame the log holds; `next`: the
  // position its next event gets.
  LogPositions(std::optional<Cursor> stored_seq, std::uint64_t next) noexcept
      : stored_seq_(stored_seq), next_(next) {}

  // Upstream thread only. Whether the log is to store the events of a frame
  // with `seq`: not those the relay sends again after a restart.
  bool stores(std::optional<Cursor> seq) const noexcept {
    return !(seq && stored_seq_ && *seq <= *stored_seq_);
  }

  // The position the next event stored gets: every event before it has been
  // handed to the channel and the log (it may still be on its way to disk).
  // Any thread.
  std::uint64_t next() const noexcept { return next_.load(std::memory_order_acquire); }

  // Upstream thread only, once a frame whose events the log stores has
  // entered the channel: `count` events took the positions from next().
  void advance(std::optional<Cursor> seq, std::uint64_t count) noexcept {
    if (seq) stored_seq_ = seq;
    next_.store(next_.load(std::memory_order_relaxed) + count, std::memory_order_release);
  }

 private:
  std::optional<Cursor> stored_seq_;  // upstream thread only
  std::atomic<std::uint64_t> next_;
};

}  // namespace driftwire
