// UTF-8 checks for text that comes from outside (files, paths, environment).
#pragma once

#include <string>
#include <string_view>

namespace driftwire {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD, so that it can be
// shown in messages and JSON; well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view text);

// Appends `text` in double quotes with the escapes a reader expects in a
// diagnostic: \" \\ \n \r \t \0 and \u{1b} for other control characters.
// Ill-formed UTF-8 is replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view text);

}  // namespace driftwire
