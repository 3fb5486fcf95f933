/*
 * Syntax checks for NSIDs, NSID prefixes ending in ".*" and DIDs, done on views without copying.
 * Both NSID checks test the total length and then share one segment walker, which they ask to
 * treat the last segment differently; the DID check is a separate left-to-right scan. The answer
 * is only yes or no, and nothing is normalised.
 */
#include "driftwire/core/atproto_ids.hpp"

namespace driftwire {
namespace {

constexpr std::size_t kMaxSegmentBytes = 63;

constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }

// One segment of an NSID other than the last.
bool is_leading_segment(std::string_view s, bool first) noexcept {
  if (s.empty() || s.size() > kMaxSegmentBytes) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  // Only the very first segment may not start with a digit: "a.4b.c" passes, "4a.b.c" does not.
  if (first && is_digit(s.front())) return false;
  for (char c : s) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

// The name segment takes no hyphen at all, so "a.b.c-d" fails although "a.c-d.b" passes.
bool is_last_segment(std::string_view s) noexcept {
  if (s.empty() || s.size() > kMaxSegmentBytes) return false;
  for (char c : s) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

// Checks the dot-separated segments of `text`, all as leading segments
// except the last when `last_is_name` is set. Returns the number of segments,
// or 0 when one is malformed.
std::size_t count_segments(std::string_view text, bool last_is_name) noexcept {
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view segment = text.substr(0, dot);
    const bool last = dot == std::string_view::npos;
    const bool ok =
        last && last_is_name ? is_last_segment(segment) : is_leading_segment(segment, count == 0);
    if (!ok) return 0;
    ++count;
    if (last) return count;
    // After a trailing dot the rest is empty, and the next round rejects it as an empty segment.
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_nsid(std::string_view text) noexcept {
  if (text.size() > kMaxNsidBytes) return false;
  return count_segments(text, true) >= 3;
}

bool is_nsid_prefix(std::string_view text) noexcept {
  if (text.size() > kMaxNsidBytes || !text.ends_with(".*")) return false;
  // "a.b.*" is checked as "a.b"; a bare ".*" leaves one empty segment and fails.
  text.remove_suffix(2);
  return count_segments(text, false) >= 1;
}

bool is_did(std::string_view text) noexcept {
  if (text.size() > kMaxDidBytes || !text.starts_with("did:")) return false;
  text.remove_prefix(4);
  std::size_t method = 0;
  while (method < text.size() && text[method] >= 'a' && text[method] <= 'z') ++method;
  if (method == 0 || method >= text.size() || text[method] != ':') return false;
  const std::string_view id = text.substr(method + 1);
  // The id may hold colons but not end in one: "did:web:a:b" passes, "did:web:a:" does not.
  if (id.empty() || id.back() == ':' || id.back() == '%') return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != ':' && c != '%' && c != '-') return false;
  }
  return true;
}

}  // namespace driftwire
