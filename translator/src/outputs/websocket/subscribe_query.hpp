// The query string of a WebSocket subscription request (/subscribe?...): the
// subscriber's filters and options, checked before the upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"
#include "outputs/websocket/subscriber_filter.hpp"

namespace driftwire {

inline constexpr std::size_t kMaxWantedCollections = 100;
inline constexpr std::size_t kMaxWantedDids = 10000;

struct SubscribeRequest {
  FilterSettings filters;
  std::optional<std::int64_t> cursor;  // microseconds since the Unix epoch
  bool require_hello = false;          // send nothing before the first options_update
};

// Why a request is refused with 400: `error` a fixed code, `message` naming
// the parameter. Neither repeats the client's input.
struct QueryRefusal {
  std::string_view error;
  std::string message;
};

// {"error":"...","message":"..."}
std::string refusal_body(const QueryRefusal& refusal);

// Parses the query (the text after '?', without it). Keys may repeat and come
// in any order; unknown keys are ignored; keys and values are
// percent-decoded ('+' is a space). wantedCollections (NSIDs or "prefix.*",
// at most 100) and wantedDids (at most 10,000) accumulate; for
// maxMessageSizeBytes, cursor, requireHello and compress the last value
// counts. A negative maxMessageSizeBytes counts as 0; compress=true is refused.
Result<SubscribeRequest, QueryRefusal> parse_subscribe_query(std::string_view query);

// Decodes %XX escapes and '+' into `out`; false for a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace driftwire
