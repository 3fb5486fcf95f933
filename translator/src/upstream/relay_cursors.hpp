// The cursor file's text when several relays are configured: one line per
// relay, "SEQ URL", so that each relay resumes from its own seq. Text only;
// the file is read and written atomically as with one relay (cursor_file.hpp).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/published_event.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

// Each configured relay's cursor, in the order of `urls`: the seq on the line
// whose URL is exactly the relay's, or none (the relay starts live). Lines of
// relays no longer configured are passed over. A file in the one-number form
// of a single relay is the first relay's cursor, so that adding relays to a
// configuration loses nothing. Empty or blank text: no cursors. Blank lines
// and white space around a line's fields are allowed; an error names the line
// of a bad seq (parse_cursor's text), of a seq without a URL, or of a relay
// named twice.
Result<std::vector<std::optional<Cursor>>, std::string> parse_relay_cursors(
    std::string_view text, std::span<const std::string> urls);

// The file's text for the relays' cursors (`cursors[i]` is `urls[i]`'s): a
// line "SEQ URL" for each relay that has one, in the configuration's order.
std::string format_relay_cursors(std::span<const std::string> urls,
                                 std::span<const std::optional<Cursor>> cursors);

}  // namespace driftwire
