// How a fault in the configuration file is shown to the person fixing it:
// the position, an excerpt of the line with a caret under the offending text,
// then what was wrong, worded the way the service has always worded it.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>

namespace driftwire {

// "TOML parse error at line L, column C", the line with a caret under the
// fault, then `message`. `region` gives the 1-based line and column (in
// characters) of the fault; a line of 0 means the position is unknown and
// only the message is returned.
std::string positioned(std::string_view doc, const toml::source_region& region,
                       std::string_view message);

// toml++ words a repeated key as "cannot redefine existing <kind> 'key'";
// restates it as which key is repeated in which table ("duplicate key `k` in
// table `t`"). Nothing for any other error.
std::optional<std::string> restate_redefinition(std::string_view doc, const toml::parse_error& e);

// What a value is, as the error texts show it: string "x", integer `5`,
// floating point `1.5`, boolean `true`, sequence, map.
std::string describe_value(const toml::node& n);

}  // namespace driftwire
