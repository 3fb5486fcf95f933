// UTF-8 decoding, the one decoder of the project: well-formedness follows the
// Unicode table of UTF-8 byte sequences (D92), so overlong forms, surrogates
// and values above U+10FFFF are ill-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace driftwire {

// One step of decoding. When `valid`, `code_point` is the character and
// `length` its byte count (1 to 4). When not, `length` is the maximal
// ill-formed subpart (at least 1): the bytes that one U+FFFD stands for.
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence that starts at `pos`; expects pos < text.size().
Utf8Sequence decode_utf8(std::string_view text, std::size_t pos) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every maximal ill-formed subpart replaced by U+FFFD, so that it
// can be shown in messages and JSON; well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view text);

}  // namespace driftwire
