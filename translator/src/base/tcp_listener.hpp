// Listening TCP sockets for the service's endpoints, bound from a "host:port"
// configuration value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace driftwire {

// The parts of a "host:port" bind address. IPv6 literals are written in
// brackets ("[::1]:9001"); the brackets are not part of `host`.
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon. Errors: "invalid socket address" (no colon or no
// host), "invalid port value" (the port is not a number from 0 to 65535).
Result<BindAddress, Error> parse_bind_address(std::string_view bind);

// Resolves `bind` and listens on the first address that binds (SO_REUSEADDR
// set first) with `backlog`. Errors: those of parse_bind_address, the
// resolver's ("failed to lookup address information: ..."), "could not
// resolve to any address", or the last bind or listen error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor, Error>> open_tcp_listener(
    std::string_view bind, int backlog);

}  // namespace driftwire
