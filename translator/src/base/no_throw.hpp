// How the service awaits Asio operations: the error comes back as the first
// element of a tuple instead of as an exception, since a failed read or an
// expired timer is an ordinary outcome on the event path.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace driftwire {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace driftwire
