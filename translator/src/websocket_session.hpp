// One WebSocket subscriber after the upgrade: its events as text messages,
// its options_update messages, pings both ways and the close handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "event_channel.hpp"
#include "subscribe_query.hpp"
#include "subscriber_slots.hpp"

namespace driftwire {

// Where a subscriber's events come from. Only live events exist today: a
// `cursor` is accepted and answered with live events, since nothing is stored
// to replay from. A store of past events plugs in here.
struct EventSource {
  static constexpr bool kReplayAvailable = false;

  // A receiver that sees the events sent from now on.
  static EventReceiver open(const EventSender& sender, std::optional<std::int64_t> cursor);
};

struct SessionStart {
  SubscribeRequest request;
  std::string peer;                     // "address:port", for the log
  std::string received;                 // bytes that arrived after the upgrade request
  std::optional<EventReceiver> events;  // opened before the upgrade, unless require_hello
  EventSender sender;                   // opens the events at the hello otherwise
  std::chrono::milliseconds ping_timeout{60'000};  // 0: never ping
  SubscriberSlots::Lease lease;         // given back when the session ends
};

// Streams events to `socket` (upgraded already) until the client closes, a
// write fails, the client breaks the protocol or leaves a ping unanswered
// for `ping_timeout`, or the channel closes. Never throws.
boost::asio::awaitable<void> serve_websocket_subscriber(boost::asio::ip::tcp::socket socket,
                                                       SessionStart start);

}  // namespace driftwire
