// The text of errno values, the one place that asks the C library for it.
// Thread-safe (strerror_r), since I/O threads report errors too.
#pragma once

#include <string>

namespace driftwire {

// The C library's text for an errno value: "No such file or directory".
std::string errno_text(int errno_value);

// errno_text with the number, as every I/O error of the service reads:
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace driftwire
