/*
 * Converts between the cursor file's text and a vector of cursors that runs parallel to the
 * configured URLs. What format_relay_cursors writes, parse_relay_cursors reads back, matching
 * lines by URL, so the configured order may change in between.
 */
#include "upstream/relay_cursors.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii_text.hpp"
#include "upstream/cursor_file.hpp"

namespace driftwire {
namespace {

// Includes the carriage return, so lines ending in CRLF parse too.
constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string at_line(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

Result<std::vector<std::optional<Cursor>>, std::string> parse_relay_cursors(
    std::string_view text, std::span<const std::string> urls) {
  std::vector<std::optional<Cursor>> cursors(urls.size());
  const std::string_view whole = trim(text, kBlanks);
  if (whole.empty()) return cursors;
  // No blank inside the trimmed text means a single field: "42\n" is the one-number form, while
  // "42 URL" goes on to the line parser.
  if (whole.find_first_of(kBlanks) == std::string_view::npos) {
    // The one-number form, written while a single relay was configured.
    const auto seq = parse_cursor(whole);
    if (!seq) return Unexpected{std::string(seq.error())};
    // With no relays configured the number is still checked, then dropped.
    if (!cursors.empty()) cursors.front() = *seq;
    return cursors;
  }
  std::vector<bool> named(urls.size(), false);
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end), kBlanks);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank lines count too, so the number in an error matches the line in the file.
    ++number;
    if (line.empty()) continue;
    const std::size_t gap = line.find_first_of(kBlanks);
    if (gap == std::string_view::npos)
      return Unexpected{at_line(number, "no relay URL after the seq")};
    const auto seq = parse_cursor(line.substr(0, gap));
    if (!seq) return Unexpected{at_line(number, seq.error())};
    const std::string_view url = trim(line.substr(gap), kBlanks);
    const auto it = std::find(urls.begin(), urls.end(), url);
    // Reached only after the seq was parsed, so a bad seq is an error even on the line of a relay
    // that is no longer configured.
    if (it == urls.end()) continue;  // a relay no longer configured
    const auto i = static_cast<std::size_t>(it - urls.begin());
    if (named[i]) return Unexpected{at_line(number, "relay named twice: " + std::string(url))};
    named[i] = true;
    cursors[i] = *seq;
  }
  return cursors;
}

std::string format_relay_cursors(std::span<const std::string> urls,
                                 std::span<const std::optional<Cursor>> cursors) {
  std::string out;
  // Stops at the shorter of the two spans; a relay without a cursor gets no line and so reads back
  // as none.
  for (std::size_t i = 0; i < urls.size() && i < cursors.size(); ++i) {
    if (!cursors[i]) continue;
    char seq[24];
    const auto [end, ec] = std::to_chars(seq, seq + sizeof seq, *cursors[i]);
    (void)ec;  // 20 characters always suffice for an int64
    out.append(seq, end).append(1, ' ').append(urls[i]).append(1, '\n');
  }
  return out;
}

}  // namespace driftwire
