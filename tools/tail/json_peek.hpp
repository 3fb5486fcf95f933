// Just enough JSON reading to filter events: find one member of an object and
// return its value's raw text, skipping every other value without decoding it.
#pragma once

#include <optional>
#include <string_view>

namespace driftwire::tail {

// The raw text of the member `key` of the JSON object `object` (strings keep
// their quotes and escapes), or nullopt when there is no such member or the
// text is not a well-formed object as far as it was read. Keys are compared
// as written, without decoding escapes.
std::optional<std::string_view> find_member(std::string_view object, std::string_view key);

}  // namespace driftwire::tail
