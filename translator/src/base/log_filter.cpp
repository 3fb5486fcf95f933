/*
 * Parses comma-separated log directives such as "info,net=debug" and compiles them into a filter.
 * Parsing never stops at a bad item: it is set aside with its reason while the good ones are kept.
 * The Filter constructor then reduces the directives to a default level, a list of targets and the
 * highest verbosity among them.
 */
#include "base/log_filter.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii_text.hpp"

namespace driftwire::log {
namespace {

constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// Directives may come from the environment with line ends around them.
constexpr std::string_view kBlanks = " \t\n\r";

// The index in kNames is the numeric level, so "warn" and "2" both give 2; the order of the names
// must therefore match the values of Verbosity.
std::optional<Verbosity> parse_level(std::string_view s) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (ascii_iequals(s, kNames[i])) return static_cast<Verbosity>(i);
  }
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Verbosity>(s[0] - '0');
  return std::nullopt;
}

}  // namespace

ParsedFilter parse_filter(std::string_view spec) {
  ParsedFilter out;
  for (;;) {
    const std::size_t comma = spec.find(',');
    const std::string_view item = trim(spec.substr(0, comma), kBlanks);
    // Blank items are skipped without complaint, so "info,,net=debug" and an empty spec are valid.
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      const std::string_view target =
          eq == std::string_view::npos ? "" : trim(item.substr(0, eq), kBlanks);
      const std::string_view level =
          eq == std::string_view::npos ? item : trim(item.substr(eq + 1), kBlanks);
      const auto verbosity = parse_level(level);
      // Without this test "=debug" would have an empty target and pass for a default level.
      if (eq != std::string_view::npos && target.empty()) {
        out.invalid.emplace_back(item, "invalid filter directive: the target before `=` is empty");
      } else if (!verbosity) {
        out.invalid.emplace_back(item, kLevelError);
      } else {
        out.directives.push_back(Directive{std::string(target), *verbosity});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return out;
}

Filter::Filter(const std::vector<Directive>& directives) {
  for (const Directive& d : directives) {
    if (d.target.empty()) {
      // The last directive without a target wins.
      default_ = d.verbosity;
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(targeted_.begin(), targeted_.end(),
                             [&](const Directive& t) { return t.target == d.target; });
    if (same != targeted_.end()) {
      same->verbosity = d.verbosity;
    } else {
      targeted_.push_back(d);
    }
  }
  // Longer targets come first, so "a::b" stands before "a"; equal lengths keep their order.
  std::stable_sort(targeted_.begin(), targeted_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // With "warn,net=trace" this becomes trace, the upper bound over the default and the targets.
  max_ = default_;
  for (const Directive& d : targeted_) max_ = std::max(max_, d.verbosity);
}

}  // namespace driftwire::log
