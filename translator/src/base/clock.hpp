// The wall clock as the service stamps and compares times: microseconds since
// the Unix epoch, the unit of the events' time_us.
#pragma once

#include <chrono>
#include <cstdint>

namespace driftwire {

// Longer than any process will run: durations from the configuration are
// capped at it, so that no count of them overflows the clocks.
inline constexpr std::chrono::seconds kLongestRun{std::int64_t{100} * 365 * 24 * 3600};

// Microseconds since the Unix epoch on the wall clock, 0 before the epoch.
inline std::int64_t wall_clock_us() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

}  // namespace driftwire
