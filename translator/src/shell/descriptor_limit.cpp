/*
 * Raises the process's soft descriptor limit and divides it between the service and the
 * connections it accepts.
 */
#include "shell/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/error_report.hpp"

namespace driftwire {

Result<DescriptorLimit, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected{os_error_text(errno)};
  const DescriptorLimit result{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected{os_error_text(errno)};
  return result;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  // A failed query is treated like no limit at all.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

int event_log_open_files(std::uint64_t limit) {
  return static_cast<int>(std::clamp<std::uint64_t>(limit / 4, 20, 512));
}

std::uint64_t connection_budget(std::uint64_t limit, bool event_log) {
  std::uint64_t reserve = kServiceDescriptorReserve;
  if (event_log) reserve += static_cast<std::uint64_t>(event_log_open_files(limit));
  // With the event log on, a limit of 1024 reserves 64 + 256 and leaves 704; a limit of 100 would
  // reserve 64 + 25 = 89, which is cut to 50.
  reserve = std::min(reserve, limit / 2);
  return limit - reserve;
}

}  // namespace driftwire
