// driftwire-tail's other source of events: the service's WebSocket endpoint.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace driftwire::tail {

// Connects to `url` (ws://HOST:PORT/subscribe?...) and passes each text
// message to `on_event` until it returns false. Returns the exit status: 0
// when `on_event` stopped the stream, 1 (with a message on standard error)
// when the connection failed, was refused or was closed by the service.
int read_websocket(const std::string& url, const std::function<bool(std::string_view)>& on_event);

}  // namespace driftwire::tail
