// A small skipping JSON scanner; events are compact, but whitespace is allowed.
#include "json_peek.hpp"

#include <cstddef>

namespace driftwire::tail {
namespace {

struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  void skip_space() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
      ++pos;
  }

  // On success `pos` is just past the closing quote, which callers rely on to slice the text.
  bool skip_string() {  // at the opening quote
    ++pos;
    while (pos < s.size()) {
      const char c = s[pos++];
      if (c == '\\') {
        // Jumps the escaped character, so `\"` does not end the string. A backslash as the last
        // byte takes `pos` beyond the end, and the loop then stops with false.
        ++pos;
      } else if (c == '"') {
        return pos <= s.size();
      }
    }
    return false;
  }

  // Skips one value of any kind; nesting is tracked with a depth counter, so
  // deep input costs no stack.
  bool skip_value() {
    skip_space();
    if (pos >= s.size()) return false;
    if (s[pos] == '"') return skip_string();
    if (s[pos] != '{' && s[pos] != '[') {
      while (pos < s.size() && s[pos] != ',' && s[pos] != '}' && s[pos] != ']' && s[pos] != ' ' &&
             s[pos] != '\n' && s[pos] != '\t' && s[pos] != '\r')
        ++pos;
      return true;
    }
    // Both bracket kinds share one count, and strings are skipped whole so brackets inside them
    // don't count: `{"a":[1]}` goes 1, 2, 1, 0.
    std::size_t depth = 0;
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
};

}  // namespace

std::optional<std::string_view> find_member(std::string_view object, std::string_view key) {
  Scanner sc{object};
  sc.skip_space();
  if (sc.pos >= object.size() || object[sc.pos] != '{') return std::nullopt;
  ++sc.pos;
  for (;;) {
    sc.skip_space();
    if (sc.pos >= object.size() || object[sc.pos] != '"') return std::nullopt;
    const std::size_t key_start = sc.pos + 1;
    if (!sc.skip_string()) return std::nullopt;
    // `pos` is one past the closing quote. In `{"kind":1}` key_start is 2 and `pos` is 7, giving a
    // length of 4.
    const std::string_view this_key = object.substr(key_start, sc.pos - 1 - key_start);
    sc.skip_space();
    if (sc.pos >= object.size() || object[sc.pos] != ':') return std::nullopt;
    ++sc.pos;
    sc.skip_space();
    const std::size_t value_start = sc.pos;
    if (!sc.skip_value()) return std::nullopt;
    // The first match wins when a key is repeated, and the rest of the object is not read. The
    // value was skipped first because its end is needed for the slice.
    if (this_key == key) return object.substr(value_start, sc.pos - value_start);
    sc.skip_space();
    if (sc.pos >= object.size() || object[sc.pos] != ',') return std::nullopt;
    ++sc.pos;
  }
}

}  // namespace driftwire::tail
