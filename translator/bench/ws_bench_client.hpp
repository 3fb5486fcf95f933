// What the WebSocket benches share: CPU and wall time, a free port, and a
// bare subscriber that completes the upgrade and counts text messages.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driftwire/wire/ws_frame.hpp"

namespace driftwire::bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline std::uint16_t free_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Completes the upgrade for `target`; returns the socket and what followed the answer.
inline std::pair<tcp::socket, std::string> connect_subscriber(net::io_context& ioc,
                                                              std::uint16_t port,
                                                              const std::string& target) {
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    net::write(sock, net::buffer(request));
    std::string head;
    const std::size_t n = net::read_until(sock, net::dynamic_buffer(head), "\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 101")) {
      std::fprintf(stderr, "upgrade refused: %s\n", head.c_str());
      std::exit(1);
    }
    return {std::move(sock), head.substr(n)};
  }
}

// Counts the text messages arriving on one connection.
inline net::awaitable<void> count_messages(tcp::socket sock, std::string early,
                                           std::atomic<std::uint64_t>& mine,
                                           std::atomic<std::uint64_t>& all) {
  constexpr std::size_t kRead = 256 * 1024;
  std::vector<std::uint8_t> buf(early.size() + kRead);
  std::copy(early.begin(), early.end(), buf.begin());
  std::size_t end = early.size();
  for (;;) {
    std::size_t begin = 0;
    std::uint64_t got = 0;
    for (;;) {
      const auto held = std::span<const std::uint8_t>(buf).subspan(begin, end - begin);
      auto h = ws::parse_frame_header(held, ws::Sender::kServer);
      if (!h || !*h) break;
      const std::size_t whole = (*h)->header_size + (*h)->payload_size;
      if (held.size() < whole) break;
      begin += whole;
      if ((*h)->opcode == ws::Opcode::kText) ++got;
    }
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(begin),
              buf.begin() + static_cast<std::ptrdiff_t>(end), buf.begin());
    end -= begin;
    mine.fetch_add(got, std::memory_order_relaxed);
    all.fetch_add(got, std::memory_order_relaxed);
    if (buf.size() - end < kRead) buf.resize(end + kRead);
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf.data() + end, buf.size() - end),
                                                 net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    end += n;
  }
}

}  // namespace driftwire::bench
