/*
 * Decodes UTF-8 one sequence at a time, and builds validation and lossy repair on that decoder.
 * Validation stops at the first bad sequence, while repair first tries validation so that good
 * text is copied whole, then walks the text again and puts U+FFFD in place of each bad stretch.
 * Both advance by the length the decoder reports.
 */
#include "driftwire/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace driftwire {

// pos must be below text.size(), since the first byte is read without a bounds check.
Utf8Sequence decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  // The second byte's range narrows for E0, ED, F0 and F4: that is what rules
  // out overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {};
  }
  Utf8Sequence bad;
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return bad;
    const std::uint8_t b = at(pos + i);
    if (b < lo || b > hi) return bad;
    cp = (cp << 6) | (b & 0x3f);
    lo = 0x80, hi = 0xbf;
    // A bad sequence covers the bytes accepted so far: e2 82 41 reports length 2, so repair emits
    // one U+FFFD and resumes at 41.
    bad.length = i + 1;
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: check eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      // The text may start at any address, so the word is copied rather than read through a cast
      // pointer.
      std::memcpy(&w, text.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Sequence seq = decode_utf8(text, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Sequence seq = decode_utf8(text, pos);
    if (seq.valid) {
      out.append(text.substr(pos, seq.length));
    } else {
      out.append("\xef\xbf\xbd");
    }
    pos += seq.length;
  }
  return out;
}

}  // namespace driftwire
