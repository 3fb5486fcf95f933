// What the upstream connection does with one binary firehose message: decode
// it, count it, move the cursor, filter by collection and pass the events on.
// No I/O besides the channel send, so it is tested without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "cursor_store.hpp"
#include "driftwire/core/decode.hpp"

namespace driftwire {

// The collections whose commit events are kept; empty keeps every event.
// Entries match a collection only when equal byte for byte.
using WantedCollections = std::unordered_set<std::string>;

// Microseconds since the Unix epoch on the wall clock, 0 before the epoch.
std::int64_t wall_clock_us() noexcept;

// Handles one binary message received at `receipt_time_us`: counts its bytes,
// decodes it, counts the outcome, records its seq in `flusher` and the cursor
// gauge, sets the lag gauge, and appends every event that passes `wanted` to
// `kept`, counted as emitted; the caller sends them into the event channel,
// those of several messages at once. A decode error is counted and logged;
// nothing else happens then.
void handle_binary_message(Bytes message, std::int64_t receipt_time_us, CursorFlusher& flusher,
                           const WantedCollections& wanted, std::vector<Event>& kept);

}  // namespace driftwire
