// The process's limit on open descriptors: every subscriber holds one.
#pragma once

#include <cstdint>
#include <string>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now: the hard limit
};

// Raises the soft RLIMIT_NOFILE to the hard limit. The error is the system's text.
Result<DescriptorLimit, std::string> raise_descriptor_limit();

}  // namespace driftwire
