// The WebSocket endpoint: GET /subscribe upgrades to a stream of events as
// text messages, filtered per subscriber by the query string and by
// options_update messages. Other requests are refused with the HTTP status
// that says why.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/slot_counter.hpp"
#include "channel/event_channel.hpp"
#include "channel/replay_source.hpp"
#include "outputs/websocket/websocket_settings.hpp"

namespace driftwire {

// What the server runs with, derived from its settings.
struct WebSocketServerOptions {
  std::string bind;                                   // host:port
  std::uint64_t max_subscribers = 1000;               // further upgrades get 503
  std::chrono::milliseconds ping_timeout{60'000};     // unanswered this long: dropped; 0: never
  std::size_t max_request_head = 64 * 1024;           // larger request heads get 431
  std::chrono::milliseconds request_timeout{10'000};  // to deliver the request head
  // Connections that have not completed the upgrade: in all, and from one
  // address. One beyond either is closed at once.
  std::uint64_t max_pending = 1000;
  std::uint64_t max_pending_per_address = 64;
  std::uint64_t max_subscribers_per_address = 100;  // further upgrades get 503
  // Exempt from the per-address caps (a reverse proxy on this machine).
  std::vector<boost::asio::ip::address> unlimited_addresses{
      boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")};
  int send_buffer_bytes = 262'144;  // SO_SNDBUF of each subscriber; 0: the kernel's own
};

// The options `w` asks for; `w.bind` must be set. Its addresses were checked
// when the configuration was read.
WebSocketServerOptions websocket_server_options(const WebSocketSettings& w);

// Binds `settings.bind` (as the metrics endpoint does), logs "WebSocket
// endpoint listening", then serves connections; each subscriber gets a
// receiver on `sender`'s channel, after a replay from `log` (null when the
// event log is off) when it asks for a cursor. Accepts only while
// `connections` (the process's budget, shared by every listener) has a slot.
// Returns the bind error; otherwise runs until the listener is closed.
boost::asio::awaitable<TaskResult> run_websocket_server(
    WebSocketServerOptions settings, EventSender sender, std::shared_ptr<ReplaySource> log,
    std::shared_ptr<SlotCounter> connections =
        std::make_shared<SlotCounter>(SlotCounter::kUnlimited));

}  // namespace driftwire
