// One WebSocket subscriber after the upgrade: its events as text messages
// (first replayed from the event log when it asked for a cursor, then live),
// its options_update messages, pings both ways and the close handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/slot_counter.hpp"
#include "channel/event_channel.hpp"
#include "channel/replay_source.hpp"
#include "outputs/websocket/subscribe_query.hpp"

namespace driftwire {

// True when a subscriber starts with a replay from stored events: `log` is
// there (the event log is on) and the request has a cursor not later than
// `now_us`. Otherwise it starts with the live stream.
bool starts_with_replay(const SubscribeRequest& request, const ReplaySource* log,
                        std::int64_t now_us);

struct SessionStart {
  SubscribeRequest request;
  std::string peer;      // "address:port", for the log
  std::string received;  // bytes that arrived after the upgrade request
  // Opened before the upgrade when the subscriber starts live without a hello.
  std::optional<EventReceiver> events;
  EventSender sender;                              // opens the live events otherwise
  std::shared_ptr<ReplaySource> log;               // null when the event log is off
  std::chrono::milliseconds ping_timeout{60'000};  // 0: never ping
  SlotCounter::Lease lease;                        // given back when the session ends
};

// Streams events to `socket` (upgraded already) until the client closes, a
// write fails, the client breaks the protocol or leaves a ping unanswered
// for `ping_timeout`, or the channel closes. Never throws.
boost::asio::awaitable<void> serve_websocket_subscriber(boost::asio::ip::tcp::socket socket,
                                                        SessionStart start);

}  // namespace driftwire
