// RFC 3339 date-time parsing for firehose frame times.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace driftwire {

// Parses `YYYY-MM-DD`, a separator ("T", "t" or a space), `hh:mm:ss`, an optional
// "." with one or more digits, then "Z", "z" or "+hh:mm"/"-hh:mm", into
// microseconds since the Unix epoch in UTC. Digits past the sixth are dropped, so
// the result is rounded down (instants before 1970 are negative). The day is
// checked against its month (Gregorian leap years); a second of 60 counts as the
// next second. Nothing else is accepted, not even surrounding spaces.
std::optional<std::int64_t> parse_rfc3339_us(std::string_view text) noexcept;

}  // namespace driftwire
