// Which events too large for an IPC frame have been reported: every
// subscriber skips such an event, and only the first to reach it reports it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace driftwire {

// Shared by the subscribers of one IPC server, on whatever threads they run.
// Events are known by their place in send order (Received::number), which
// the same event has for every subscriber and a repeated one does not.
class OversizeReports {
 public:
  // True for the first caller with the event numbered `number`, false for
  // every later one (as long as fewer than kRemembered other oversized
  // events were reported in between: such events are rare).
  bool first_to_reach(std::uint64_t number) {
    std::lock_guard lock(mu_);
    if (std::find(reported_.begin(), reported_.end(), number) != reported_.end()) return false;
    reported_[next_++ % reported_.size()] = number;
    return true;
  }

 private:
  static constexpr std::size_t kRemembered = 64;
  std::mutex mu_;
  std::array<std::uint64_t, kRemembered> reported_{};  // 0 is no event's number
  std::size_t next_ = 0;
};

}  // namespace driftwire
