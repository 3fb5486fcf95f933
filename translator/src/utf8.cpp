// Well-formedness follows the Unicode table of UTF-8 byte sequences (D92).
#include "utf8.hpp"

#include <cstdint>

#include "driftwire/core/debug_text.hpp"

namespace driftwire {
namespace {

// Length of the well-formed sequence that starts at `pos`, or 0 when the bytes
// there are not one; a maximal ill-formed prefix is reported through `bad`.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = at(pos);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const std::uint8_t b = at(pos + i);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

// is_valid_utf8 itself comes from driftwire-core (the CBOR decoder needs the
// same check); two definitions would clash at link time.

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    const std::size_t n = sequence_length(text, pos, bad);
    if (n > 0) {
      out.append(text.substr(pos, n));
      pos += n;
    } else {
      out.append("\xef\xbf\xbd");
      pos += bad;
    }
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) return append_debug_quoted(out, text);
  append_debug_quoted(out, utf8_lossy(text));
}

}  // namespace driftwire
