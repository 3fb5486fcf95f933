// The quoted form in which texts appear in diagnostics (error values as logged).
#pragma once

#include <string>
#include <string_view>

namespace driftwire {

// Appends `text` in double quotes with \" \\ \0 \t \n \r escaped, other ASCII
// control characters and DEL as \u{1b} (lower-case hex, no padding); every other
// byte, non-ASCII included, is copied unchanged.
void append_debug_quoted(std::string& out, std::string_view text);

// append_debug_quoted for text from outside (files, paths, exception
// messages): ill-formed UTF-8 is first replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view text);

}  // namespace driftwire
