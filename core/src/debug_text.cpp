/*
 * Appends text to a string in double quotes, with quotes, backslashes and control characters
 * escaped; one entry point also replaces ill-formed UTF-8 first.
 */
#include "driftwire/core/debug_text.hpp"

#include "driftwire/core/utf8.hpp"

namespace driftwire {

void append_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
          out += ch;
        }
    }
  }
  out += '"';
}

void append_quoted(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) return append_debug_quoted(out, text);
  append_debug_quoted(out, utf8_lossy(text));
}

}  // namespace driftwire
