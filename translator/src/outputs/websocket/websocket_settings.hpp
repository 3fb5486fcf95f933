// The WebSocket endpoint's settings: the [translator.websocket] table, as
// written; the server derives its options from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace driftwire {

struct WebSocketSettings {
  std::optional<std::string> bind;       // host:port; absent: the endpoint is off
  std::uint64_t max_subscribers = 1000;  // further upgrade requests get 503
  std::uint64_t ping_timeout_secs =
      60;  // a ping unanswered this long drops the subscriber; 0: never
  // Connections that have not completed the upgrade, in all and from one
  // address; one beyond either is closed at once.
  std::uint64_t max_pending = 1000;
  std::uint64_t max_pending_per_address = 64;
  std::uint64_t max_subscribers_per_address = 100;  // further upgrade requests get 503
  // IP addresses exempt from the per-address caps (checked to be addresses).
  std::vector<std::string> unlimited_addresses{"127.0.0.1", "::1"};
  std::uint64_t request_timeout_secs = 10;    // to deliver the request head; 1 and up
  std::uint64_t send_buffer_bytes = 262'144;  // each subscriber's SO_SNDBUF; 0: the kernel's
};

// The largest send_buffer_bytes: the kernel takes an int, and doubles it.
inline constexpr std::uint64_t kMaxSendBufferBytes = std::uint64_t{1} << 30;
// The largest request_timeout_secs: a day.
inline constexpr std::uint64_t kMaxRequestTimeoutSecs = 24 * 3600;

}  // namespace driftwire
