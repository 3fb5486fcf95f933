// Small helpers for ASCII text in configuration values, URLs and filter
// directives, where case folding and white space are ASCII only.
#pragma once

#include <cstddef>
#include <string_view>

namespace driftwire {

// True when `a` and `b` are equal once ASCII letters are folded to one case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `s` without the characters of `blanks` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view blanks = " \t") noexcept {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace driftwire
