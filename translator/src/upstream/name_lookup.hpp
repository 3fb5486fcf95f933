// Name lookup that never holds the shutdown. The system's resolver cannot be
// interrupted, and Asio joins its resolver thread when the event loop goes
// away, so a lookup whose DNS server never answers would keep the process
// from ending. Each lookup runs instead on a thread that nobody waits for; an
// abandoned one finishes into nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "driftwire/core/result.hpp"

namespace driftwire {

using LookupResult =
    Result<boost::asio::ip::tcp::resolver::results_type, boost::system::error_code>;

// The addresses of `host` for `port`, as tcp::resolver would give them.
boost::asio::awaitable<LookupResult> look_up(std::string host, std::string port);

}  // namespace driftwire
