// The two line formats of the logging facility: text (optionally with ANSI
// colours) and one JSON object per line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/logging.hpp"

namespace driftwire::log {

struct LineFormat {
  bool json = false;
  bool ansi = true;  // text only
};

// Appends "2024-05-01T12:00:00.123456Z" for `unix_us` microseconds since the epoch.
void append_timestamp(std::string& out, std::int64_t unix_us);

// Appends one complete line, line feed included.
void append_line(std::string& out, const LineFormat& format, std::int64_t unix_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields);

}  // namespace driftwire::log
