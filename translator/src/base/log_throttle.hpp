// A log line that may repeat quickly (a failed accept, an unreadable file)
// is written at most once per interval, with the count of those left out, or
// with the sum of a quantity over them (events a subscriber lost).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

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

// Lets one line per interval through, carrying the sum of the amounts added
// since the last line. A slow log reader would otherwise stall every thread
// that logs behind the one that floods.
class SummingLogThrottle {
 public:
  using Clock = LogThrottle::Clock;

  explicit SummingLogThrottle(Clock::duration interval = std::chrono::seconds(1))
      : throttle_(interval) {}

  // Adds `amount`; the sum since the last line, this one included, when a
  // line is due at `now`; nothing when this one is to be left out.
  std::optional<std::uint64_t> add(std::uint64_t amount, Clock::time_point now) {
    sum_ += amount;
    if (!throttle_.due(now)) return std::nullopt;
    return std::exchange(sum_, 0);
  }

 private:
  LogThrottle throttle_;
  std::uint64_t sum_ = 0;
};

}  // namespace driftwire
