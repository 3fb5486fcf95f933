#include "driftwire/core/json_writer.hpp"

#include <charconv>
#include <cstring>

namespace driftwire {
namespace {

// For each byte: 0 = copy, 'u' = \u00xx, other = the letter after the backslash.
constexpr auto kEscape = [] {
  struct Table {
    char c[256] = {};
  } t;
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
  t.c[0x08] = 'b';
  t.c[0x09] = 't';
  t.c[0x0a] = 'n';
  t.c[0x0c] = 'f';
  t.c[0x0d] = 'r';
  t.c[0x22] = '"';
  t.c[0x5c] = '\\';
  return t;
}();

// True when one of the eight bytes in `w` is below 0x20, '"' or '\\'. Exact
// about whether there is one (not about which).
inline bool needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t found =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return (found & kHigh) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Most text needs no escape at all: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (needs_escape(w)) break;
      i += 8;
    }
    const std::size_t stop = i + 8 < n ? i + 8 : n;
    for (; i < stop; ++i) {
      const char e = kEscape.c[static_cast<unsigned char>(s[i])];
      if (e == 0) continue;
      out.append(s + run, i - run);
      run = i + 1;
      if (e == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(s[i]);
        const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
        out.append(u, 6);
      } else {
        const char esc[2] = {'\\', e};
        out.append(esc, 2);
      }
    }
  }
  out.append(s + run, n - run);
  out.push_back('"');
}

void append_json_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace driftwire
