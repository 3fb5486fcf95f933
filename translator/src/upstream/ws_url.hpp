// Splits a ws:// or wss:// URL into what the WebSocket client needs. Plain
// text work, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct WsUrl {
  bool tls = false;
  std::string host;  // as written, without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string host_header;  // host, with brackets and ":port" when not the default
  std::string target;       // path and query; "/" when the URL has no path
};

// Accepts "ws" (default port 80) and "wss" (default port 443), in any letter
// case. User information is ignored and a fragment dropped. The error text
// says what is wrong.
Result<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace driftwire
