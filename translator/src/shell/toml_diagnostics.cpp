/*
 * Builds the text shown for a faulty configuration document. positioned() turns a source region
 * into a heading, an excerpt of the line and a row of carets. restate_redefinition() picks the key
 * out of the parser's own wording and, where that names only the key, searches backwards through
 * the document for the table it stands in. describe_value() words a parsed value for use in such a
 * message. The functions share no state.
 */
#include "shell/toml_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/ascii_text.hpp"
#include "driftwire/core/debug_text.hpp"

namespace driftwire {
namespace {

// ---- the "TOML parse error at line L, column C" layout ----------------------

std::size_t count_chars(std::string_view s) {
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
  // as one, which keeps the carets in step with the reader's columns.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// `index` is 0-based. An index past the last line gives an empty view, and the carriage return of
// a CRLF ending is dropped so that it does not reach the excerpt.
std::string_view nth_line(std::string_view doc, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t nl = doc.find('\n');
    if (nl == std::string_view::npos) return {};
    doc.remove_prefix(nl + 1);
  }
  std::string_view line = doc.substr(0, doc.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string positioned(std::string_view doc, const toml::source_region& region,
                       std::string_view message) {
  const auto line_num = static_cast<std::size_t>(region.begin.line);
  const auto col_num = static_cast<std::size_t>(region.begin.column);
  if (line_num == 0 || col_num == 0) return std::string(message);
  const std::string_view content = nth_line(doc, line_num - 1);
  const std::size_t column = col_num - 1;
  // A region that ends on another line, or where it begins, gets a single caret.
  std::size_t width = 1;
  if (region.end.line == region.begin.line && region.end.column > region.begin.column)
    width = region.end.column - region.begin.column;
  const std::size_t chars = count_chars(content);
  // Keeps the carets inside the line: columns 5 to 9 give a width of 4, but on a line of 6
  // characters only 6 - 4 = 2 remain. A fault at or past the end of the line still gets one.
  width = std::min(width, chars > column ? chars - column : 1);
  const std::string gutter(fmt::formatted_size("{}", line_num) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line_num,
                     col_num, gutter, line_num, content, gutter, std::string(column + 1, ' '),
                     std::string(std::max<std::size_t>(width, 1), '^'), message);
}

namespace {

// ---- duplicate keys ----------------------------------------------------------

std::vector<std::string> key_segments(std::string_view dotted) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = dotted.find('.');
    std::string_view seg = trim(dotted.substr(0, dot));
    // The length test keeps a lone quote character from being taken for an empty quoted key.
    if (seg.size() >= 2 && (seg.front() == '"' || seg.front() == '\'') && seg.back() == seg.front())
      seg = seg.substr(1, seg.size() - 2);
    out.emplace_back(seg);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// The table header in force at `line` (1-based), as its segments; empty for
// the document root.
std::vector<std::string> header_before(std::string_view doc, std::size_t line) {
  // Starts at index line - 1, which is the given line itself, and goes up to the first line; a
  // `line` of 0 searches nothing.
  for (std::size_t i = line; i-- > 0;) {
    std::string_view l = trim(nth_line(doc, i));
    if (l.empty() || l.front() != '[') continue;
    l.remove_prefix(l.starts_with("[[") ? 2 : 1);
    return key_segments(l.substr(0, l.find(']')));
  }
  return {};
}

std::string join(const std::vector<std::string>& segs, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += segs[i];
  }
  return out;
}

std::string duplicate_key(const std::vector<std::string>& table, const std::string& key) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, join(table, table.size()));
}

}  // namespace

std::optional<std::string> restate_redefinition(std::string_view doc, const toml::parse_error& e) {
  std::string_view d = e.description();
  // The text comes as "Error while parsing <what>: cannot redefine existing ...".
  const std::size_t at = d.find("cannot redefine existing ");
  if (at == std::string_view::npos) return std::nullopt;
  d.remove_prefix(at);
  // The first and the last quote enclose the key, so quotes within the key stay part of it.
  const std::size_t open = d.find('\'');
  const std::size_t close = d.rfind('\'');
  if (open == std::string_view::npos || close <= open) return std::nullopt;
  const std::vector<std::string> key = key_segments(d.substr(open + 1, close - open - 1));
  // For these wordings the key is taken as a full path from the root: 'a.b' becomes key `b` in
  // table `a`. Otherwise the path is relative to the header above it: 'c' under [a.b] becomes key
  // `c` in table `a.b`.
  const bool header = d.starts_with("cannot redefine existing table '") ||
                      d.ends_with(" as table") || d.ends_with(" as array-of-tables");
  std::vector<std::string> table;
  if (!header) table = header_before(doc, e.source().begin.line);
  // key_segments() returns at least one segment, so end() - 1 and back() are valid here.
  table.insert(table.end(), key.begin(), key.end() - 1);
  return duplicate_key(table, key.back());
}

namespace {

// ---- serde-style descriptions of values -----------------------------------

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // fmt prints 5.0 as "5"; the suffix keeps it recognisable as a float. Text with a point or an
  // exponent, such as "1e+30", is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_value(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables, and dates and times, which are maps to the reader
  }
}

}  // namespace driftwire
