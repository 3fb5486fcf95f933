// What the upstream connection does with one binary firehose message: decode
// it, count it, move the cursor, filter by collection and pass the events on.
// No I/O, so it is tested without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "channel/cursor_gate.hpp"
#include "channel/event_channel.hpp"
#include "driftwire/core/decode.hpp"

namespace driftwire {

// Looks a collection up by view, so that filtering copies nothing.
struct CollectionHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The collections whose commit events are kept; empty keeps every event.
// Entries match a collection only when equal byte for byte.
using WantedCollections = std::unordered_set<std::string, CollectionHash, std::equal_to<>>;

// Where the events of decoded frames go.
struct EventTargets {
  // Handed every decoded frame with the events it keeps; may have no outputs.
  CursorGate& gate;
  // The kept events, built; the caller sends them into the event channel,
  // those of several messages at once.
  std::vector<PublishedEventPtr>& kept;
  // Whether the channel has a receiver. With none and no durable output the
  // events are counted but never built.
  bool channel_read = true;
};

// Handles one binary message received at `receipt_time_us`: counts its bytes,
// decodes it, counts the outcome, sets the cursor and lag gauges, and appends
// every event that passes `wanted` to `to.kept`, counted as emitted and
// carrying its id and (when the event log stores it) its log position; the
// frame then goes to `to.gate`. Returns the frame's seq,
// which the caller records for the cursor file; nothing for a frame without
// one. A decode error is counted and logged; nothing else happens then.
std::optional<std::int64_t> handle_binary_message(Bytes message, std::int64_t receipt_time_us,
                                                  const WantedCollections& wanted,
                                                  const EventTargets& to);

}  // namespace driftwire
