/*
 * Lifts the soft descriptor limit to the hard one and reports both, skipping the second system
 * call when they already match.
 */
#include "descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "error_report.hpp"

namespace driftwire {

Result<DescriptorLimit, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected{os_error_text(errno)};
  // Copied before rlim_cur is overwritten below.
  const DescriptorLimit result{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Unexpected{os_error_text(errno)};
  return result;
}

}  // namespace driftwire
