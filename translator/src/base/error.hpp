// The error value of I/O, start-up and task failures: a message and, optionally,
// the chain of causes beneath it (outermost first).
#pragma once

#include <string>
#include <vector>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct Error {
  std::string message;
  std::vector<std::string> causes;
};

// How a long-running task ends: success, or an error value.
using TaskResult = Result<Ok, Error>;

}  // namespace driftwire
