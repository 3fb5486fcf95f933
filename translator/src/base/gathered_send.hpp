// One gathered write of many pieces to a stream socket: as many pieces per
// sendmsg as the kernel takes (Asio's own writes go out 64 pieces at a time),
// waiting while the socket is full. For subscribers that are written many
// small messages at once.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error_report.hpp"
#include "base/no_throw.hpp"

namespace driftwire {

// Sends every byte `iov` describes, advancing the pieces as they go out (the
// caller's list is consumed). Returns the error text when the socket cannot
// be written to any more; an operation_aborted wait (the task cancelled) is
// such an error too.
template <class Socket>
boost::asio::awaitable<std::optional<std::string>> send_gathered(Socket& socket,
                                                                 std::span<iovec> iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return os_error_text(err);
      auto [ec] = co_await socket.async_wait(Socket::wait_write, kNoThrow);
      if (ec) co_return io_error_text(ec);
      continue;
    }
    if (n == 0) co_return "write zero";  // the socket stopped accepting bytes
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return std::nullopt;
}

}  // namespace driftwire
