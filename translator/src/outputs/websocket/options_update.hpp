// The one message a WebSocket subscriber may send:
//   {"type":"options_update","payload":{"wantedCollections":[...],
//    "wantedDids":[...],"maxMessageSizeBytes":N}}
// which replaces its filters. A field left out (or null) means no filter of
// that kind, as at connect.
#pragma once

#include <string_view>

#include "driftwire/core/result.hpp"
#include "outputs/websocket/subscriber_filter.hpp"

namespace driftwire {

// Fixed close reasons (code 1008) for messages that are refused; none repeats
// the client's input.
inline constexpr std::string_view kReasonNotJson = "message is not valid JSON";
inline constexpr std::string_view kReasonNotObject = "message is not a JSON object";
inline constexpr std::string_view kReasonUnknownType = "unknown message type";
inline constexpr std::string_view kReasonBadPayload = "options_update: payload must be an object";
inline constexpr std::string_view kReasonBadCollections =
    "options_update: wantedCollections must be an array of at most 100 collection NSIDs or "
    "prefixes";
inline constexpr std::string_view kReasonBadDids =
    "options_update: wantedDids must be an array of at most 10000 DIDs";
inline constexpr std::string_view kReasonBadMaxSize =
    "options_update: maxMessageSizeBytes must be an integer";

// The filters an options_update message sets, or the reason to close.
Result<FilterSettings, std::string_view> parse_options_update(std::string_view text);

}  // namespace driftwire
