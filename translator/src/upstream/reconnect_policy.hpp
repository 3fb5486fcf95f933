// The plain arithmetic of the reconnect loop: the wait between two connection
// attempts and the URL that carries the cursor. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driftwire {

// The wait after the connection that is about to end, given the wait used
// after the previous one. Doubling saturates at 2^64 - 1; after an error the
// result is capped at `max_ms`; after a clean end it falls back to `min_ms`.
// The first wait is `min_ms` itself, even when it exceeds `max_ms`.
std::uint64_t next_backoff_ms(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                              std::uint64_t max_ms) noexcept;

// The URL of the next attempt: `url` unchanged without a cursor, otherwise
// with "cursor=<c>" appended after "&" when `url` holds a "?" anywhere and
// after "?" when it does not. The URL is not parsed.
std::string connect_url(std::string_view url, std::optional<std::int64_t> cursor);

// "Some(42)" or "None", as the starting cursor is logged.
std::string cursor_debug(std::optional<std::int64_t> cursor);

}  // namespace driftwire
