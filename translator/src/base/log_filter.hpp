// Filter directives for the logging facility: "info", "warn,driftwire_translator::upstream=debug".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logging.hpp"

namespace driftwire::log {

// 0 = off, then 1 (error) to 5 (trace), the numbering of Level.
using Verbosity = std::uint8_t;

struct Directive {
  std::string target;  // empty: every target
  Verbosity verbosity = 0;
};

struct ParsedFilter {
  std::vector<Directive> directives;
  // Each directive that did not parse, with the reason.
  std::vector<std::pair<std::string, std::string>> invalid;
};

// Splits `spec` at commas (empty items are skipped, blanks around an item are
// trimmed) and parses each item as LEVEL or TARGET=LEVEL. A level is a name
// (trace, debug, info, warn, error, off; any case) or a number 0-5.
ParsedFilter parse_filter(std::string_view spec);

class Filter {
 public:
  Filter() = default;  // no directive: nothing passes
  explicit Filter(const std::vector<Directive>& directives);

  // The directive with the longest target that prefixes `target` decides,
  // else the level-only directive; without either nothing passes.
  bool enabled(Level level, std::string_view target) const noexcept {
    const auto v = static_cast<Verbosity>(level);
    if (v > max_) return false;
    for (const Directive& d : targeted_) {
      if (target.starts_with(d.target)) return v <= d.verbosity;
    }
    return v <= default_;
  }

  // The most verbose level any target can reach (0 when nothing passes).
  Verbosity max_verbosity() const noexcept { return max_; }

 private:
  Verbosity default_ = 0;
  Verbosity max_ = 0;
  std::vector<Directive> targeted_;  // longest target first
};

}  // namespace driftwire::log
