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
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Counts the text messages arriving on one connection, and nothing more: it
// reads each frame header and skips the payload without copying it, so that
// the client costs far less than the server it measures.
inline net::awaitable<void> count_messages(tcp::socket sock, std::string early,
                                           std::atomic<std::uint64_t>& mine,
                                           std::atomic<std::uint64_t>& all) {
  constexpr std::size_t kRead = 256 * 1024;
  std::vector<std::uint8_t> buf(std::max(kRead, early.size()));
  std::copy(early.begin(), early.end(), buf.begin());
  std::size_t n = early.size();
  std::uint8_t header[14];
  std::size_t header_have = 0;
  std::uint64_t skip = 0;  // payload bytes of the current frame still to come
  bool text = false;
  for (;;) {
    std::uint64_t got = 0;
    const std::uint8_t* p = buf.data();
    const std::uint8_t* const end = p + n;
    while (p < end) {
      if (skip > 0) {
        const auto step =
            static_cast<std::size_t>(std::min(skip, static_cast<std::uint64_t>(end - p)));
        p += step;
        skip -= step;
        if (skip == 0 && text) ++got;
        continue;
      }
      header[header_have++] = *p++;
      if (header_have < 2) continue;
      const std::uint8_t len7 = header[1] & 0x7f;
      const std::size_t need = 2 +
                               (len7 == 126   ? 2
                                : len7 == 127 ? 8
                                              : 0) +
                               ((header[1] & 0x80) ? 4 : 0);
      if (header_have < need) continue;
      std::uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        for (std::size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) len = len << 8 | header[i];
      }
      text = (header[0] & 0x0f) == 0x1;
      header_have = 0;
      skip = len;
      if (len == 0 && text) ++got;
    }
    if (got) {
      mine.fetch_add(got, std::memory_order_relaxed);
      all.fetch_add(got, std::memory_order_relaxed);
    }
    auto [ec, r] =
        co_await sock.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    n = r;
  }
}

}  // namespace driftwire::bench
