// The plain text work of the reconnect loop: the URL that carries the cursor
// and the starting cursor as it is logged. No I/O. (The wait between two
// attempts is base/backoff.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driftwire {

// The URL of the next attempt: `url` unchanged without a cursor, otherwise
// with "cursor=<c>" appended after "&" when `url` holds a "?" anywhere and
// after "?" when it does not. The URL is not parsed.
std::string connect_url(std::string_view url, std::optional<std::int64_t> cursor);

// "Some(42)" or "None", as the starting cursor is logged.
std::string cursor_debug(std::optional<std::int64_t> cursor);

}  // namespace driftwire
