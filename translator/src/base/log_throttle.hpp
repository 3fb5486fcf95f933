// A log line that may repeat quickly (a failed accept, an unreadable file)
// is written at most once per interval, with the count of those left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace driftwire {

// Lets one line through per interval and counts those held back.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // The number of lines left out since the last one, when a line is due at
  // `now`; nothing when this one is to be left out too.
  std::optional<std::uint64_t> due(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++suppressed_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t left_out = suppressed_;
    suppressed_ = 0;
    return left_out;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace driftwire
