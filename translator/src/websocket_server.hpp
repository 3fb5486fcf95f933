// The WebSocket endpoint: GET /subscribe upgrades to a stream of events as
// text messages, filtered per subscriber by the query string and by
// options_update messages. Other requests are refused with the HTTP status
// that says why.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"
#include "event_channel.hpp"
#include "event_log_reader.hpp"

namespace driftwire {

struct WebSocketSettings {
  std::string bind;                                // host:port
  std::uint64_t max_subscribers = 1000;            // further upgrades get 503
  std::chrono::milliseconds ping_timeout{60'000};  // unanswered this long: dropped; 0: never
  std::size_t max_request_head = 64 * 1024;        // larger request heads get 431
  std::chrono::milliseconds request_timeout{30'000};  // to deliver the request head
};

// Binds `settings.bind` (as the metrics endpoint does), logs "WebSocket
// endpoint listening", then serves connections; each subscriber gets a
// receiver on `sender`'s channel, after a replay from `log` (null when the
// event log is off) when it asks for a cursor. Returns the bind error;
// otherwise runs until accepting fails for good.
boost::asio::awaitable<TaskResult> run_websocket_server(WebSocketSettings settings,
                                                        EventSender sender,
                                                        std::shared_ptr<EventLogReader> log);

}  // namespace driftwire
