#include "os_error.hpp"

#include <string.h>

namespace driftwire {

std::string errno_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  return strerror_r(errno_value, buf, sizeof buf);
}

std::string os_error_text(int errno_value) {
  return errno_text(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace driftwire
