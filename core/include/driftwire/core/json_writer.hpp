// Compact JSON output appended to a growable byte buffer. Strings are written as
// UTF-8 with only the quotation mark, the backslash and control characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace driftwire {

// Appends `text` as a JSON string: '"' and '\' get a backslash; \b \t \n \f \r
// for those controls; other bytes below 0x20 as \u00xx (lower-case hex).
// Every other byte, non-ASCII included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

// Appends a decimal integer (64 bits exact).
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

}  // namespace driftwire
