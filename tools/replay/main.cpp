// driftwire-replay: a relay stand-in. Serves the messages of a capture file as
// binary WebSocket messages to every client, resuming after the `cursor` query
// parameter and answering cursors it does not hold like a relay does, numbered
// and filtered as another relay might serve the same traffic, at full speed or
// a fixed rate, and can misbehave on purpose (close, drop, stall, pings, text,
// error and garbage frames, an oversized message) so that clients can be
// tested against a real socket.
#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "capture.hpp"
#include "driftwire/version.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a client that leaves is an ordinary case at each call.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

using driftwire::replay::Capture;

// Filled by the command line in main and then only read. The sessions hold it by reference, so it
// has to outlive the io_context's run.
struct Options {
  std::string capture_path;
  std::string listen = "127.0.0.1:0";
  std::string cert;
  std::string key;
  std::string send_log;
  double rate = 0;
  std::int64_t seq_offset = 0;
  std::vector<std::string> skip_dids;
  bool loop = false;
  bool close_at_end = false;
  bool stall_handshake = false;
  // Faults, each after that many messages of a connection; -1: never.
  long long close_after = -1;
  long long drop_after = -1;
  long long reset_after = -1;
  long long stall_after = -1;
  long long ping_after = -1;
  long long text_after = -1;
  long long error_after = -1;
  long long garbage_after = -1;
  long long huge_after = -1;
};

// An #error frame as relays send it, here the answer to a cursor past the
// newest seq: header {op: -1}, body {error, message}.
constexpr std::uint8_t kErrorFrame[] = {
    0xa1, 0x62, 'o', 'p', 0x20, 0xa2, 0x65, 'e', 'r', 'r', 'o', 'r',  0x6c, 'F',
    'u',  't',  'u', 'r', 'e',  'C',  'u',  'r', 's', 'o', 'r', 0x67, 'm',  'e',
    's',  's',  'a', 'g', 'e',  0x75, 'C',  'u', 'r', 's', 'o', 'r',  ' ',  'i',
    'n',  ' ',  't', 'h', 'e',  ' ',  'f',  'u', 't', 'u', 'r', 'e',  '.'};
// Not CBOR at all: a reserved additional-information value first.
constexpr std::uint8_t kGarbage[] = {0x1c, 0xff, 0x00, 0x42, 0x13, 0x37};
// 65 MiB sent in pieces of 4 MiB makes 17 frames: 16 full ones and a last one of 1 MiB.
constexpr std::size_t kHugeSize = std::size_t{65} << 20;
constexpr std::size_t kHugeFragment = std::size_t{4} << 20;

// Flushed per line so that a program reading this output through a pipe sees each line at once,
// for instance the listening address it has to connect to.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads until the client goes away; Beast answers pings and close frames
// while a read is pending.
template <class Ws>
net::awaitable<void> drain(Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kNoThrow);
    if (ec) co_return;
    // What the client sent is dropped, which keeps the buffer from growing over a long connection.
    buf.consume(n);
  }
}

template <class Ws>
net::awaitable<void> sleep_forever(Ws& ws) {
  // Ends only when the coroutine is destroyed. Nothing is read or written meanwhile, while the
  // socket stays open because the suspended caller still owns it.
  net::steady_timer t(ws.get_executor());
  for (;;) {
    t.expires_after(24h);
    co_await t.async_wait(kNoThrow);
  }
}

// The bytes are not copied, so they must stay alive until the write completes. False means the
// connection can no longer be written to.
template <class Ws>
net::awaitable<bool> send_binary(Ws& ws, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), kNoThrow);
  co_return !ec;
}

// Sends the capture from `start`; returns false once the connection is over.
template <class Ws>
net::awaitable<void> send_all(Ws& ws, const Options& o, const Capture& cap, std::size_t start,
                              int id) {
  std::vector<std::int64_t> send_times;
  if (!o.send_log.empty()) send_times.reserve(cap.messages.size());
  net::steady_timer pace(ws.get_executor());
  const auto t0 = std::chrono::steady_clock::now();
  const auto period = o.rate > 0 ? std::chrono::duration<double>(1.0 / o.rate) : 0s;
  // Counts the messages of this connection and does not start over when the capture loops, so a
  // fault happens once. Messages that a fault sends itself are not counted.
  long long sent = 0;
  std::size_t i = start;
  const auto at = [&](long long n) { return n >= 0 && n == sent; };

  for (;;) {
    // Faults due after `sent` messages, in a fixed order.
    if (at(o.ping_after)) {
      auto [ec] = co_await ws.async_ping("driftwire-ping", kNoThrow);
      if (ec) break;
    }
    if (at(o.text_after)) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(net::buffer(std::string_view("hello")), kNoThrow);
      // The text mode belongs to the stream, not to one write, so it is switched back before the
      // result is looked at; otherwise later capture messages would go out as text.
      ws.binary(true);
      if (ec) break;
    }
    if (at(o.error_after) && !co_await send_binary(ws, kErrorFrame)) break;
    if (at(o.garbage_after) && !co_await send_binary(ws, kGarbage)) break;
    if (at(o.huge_after)) {
      // In fragments: as a single frame it would break the frame limit first.
      const std::vector<std::uint8_t> huge(kHugeSize, 0);
      bool sent_huge = true;
      for (std::size_t offset = 0; offset < huge.size() && sent_huge; offset += kHugeFragment) {
        const std::size_t n = std::min(kHugeFragment, huge.size() - offset);
        // The first argument marks the final fragment. Until it has been sent, no other message
        // may be written on this stream.
        auto [ec, written] = co_await ws.async_write_some(
            offset + n == huge.size(), net::buffer(huge.data() + offset, n), kNoThrow);
        sent_huge = !ec;
      }
      if (!sent_huge) break;
    }
    if (at(o.close_after)) {
      // The client's answer is picked up by the drain that runs alongside.
      co_await ws.async_close(websocket::close_code::normal, kNoThrow);
      break;
    }
    if (at(o.drop_after)) {
      beast::error_code ignored;
      // Works on the TCP socket below WebSocket and TLS, so the client sees the connection end
      // without a close frame. A read pending in drain fails and ends that side too.
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      break;
    }
    if (at(o.reset_after)) {
      // A zero linger time makes close() send RST instead of FIN.
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(ws).socket();
      sock.set_option(net::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
      break;
    }
    if (at(o.stall_after)) co_await sleep_forever(ws);

    // Also true at once when the cursor was the last message. Looping then continues with the
    // first message; otherwise the connection stays open and silent for as long as drain is
    // reading.
    if (i == cap.messages.size()) {
      if (o.loop && !cap.messages.empty()) {
        i = 0;
      } else {
        if (o.close_at_end) co_await ws.async_close(websocket::close_code::normal, kNoThrow);
        break;
      }
    }
    if (o.rate > 0) {
      // Deadlines are counted from the start and not from the previous message, so a slow write
      // does not shift the later ones. At a rate of 200, message 0 is due at once, message 1 after
      // 5 ms and message 100 after 500 ms.
      pace.expires_at(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               period * static_cast<double>(sent)));
      co_await pace.async_wait(kNoThrow);
    }
    // Taken just before the write, so the time includes none of the sending itself. A message
    // whose write fails has an entry here but is not counted in `sent`.
    if (!o.send_log.empty())
      send_times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
    if (!co_await send_binary(ws, cap.bytes(i))) break;
    ++i;
    ++sent;
  }
  say("connection " + std::to_string(id) + " sent " + std::to_string(sent));
  if (!o.send_log.empty()) {
    // Written in one go at the end so that file output does not disturb the timing. Truncating
    // means that the file holds the connection that finished last.
    std::ofstream log(o.send_log, std::ios::trunc);
    for (std::size_t k = 0; k < send_times.size(); ++k)
      log << (start + k) % cap.messages.size() << ' ' << send_times[k] << '\n';
  }
}

template <class Stream>
net::awaitable<void> serve_ws(Stream stream, const Options& o, const Capture& cap, int id) {
  websocket::stream<Stream> ws(std::move(stream));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The upgrade request is read here and not by the WebSocket accept, because its target carries
  // the cursor. A request that is no upgrade gets no answer and the connection is dropped.
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, req, kNoThrow);
  if (ec || !websocket::is_upgrade(req)) co_return;
  // The 30 seconds limit the handshakes. There is no idle limit and no automatic ping, so a quiet
  // client is kept and the pings it receives are those of --ping-after.
  ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
  // One message goes out as one frame, so frame sizes follow the capture instead of the write
  // buffer.
  ws.auto_fragment(false);
  ws.binary(true);
  ws.read_message_max(1 << 20);
  std::tie(ec) = co_await ws.async_accept(req, kNoThrow);
  if (ec) co_return;

  const std::string target(req.target());
  // Prints the pong with its payload, which lets a test see that the client answered the ping of
  // --ping-after.
  auto on_control = [id](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      say("connection " + std::to_string(id) + " pong " + std::string(payload));
  };
  ws.control_callback(on_control);
  say("connection " + std::to_string(id) + " target " + target);
  std::size_t start = 0;
  if (const auto cursor = driftwire::replay::cursor_param(target)) {
    using driftwire::replay::CursorAnswer;
    switch (driftwire::replay::answer_cursor(cap, *cursor)) {
      case CursorAnswer::kFuture:
        say("connection " + std::to_string(id) + " future cursor");
        // Then a close with 1008, as a relay was recorded doing.
        if (co_await send_binary(ws, kErrorFrame))
          co_await ws.async_close(websocket::close_code::policy_error, kNoThrow);
        co_await drain(ws);  // until the client's close frame ends the handshake
        co_return;
      case CursorAnswer::kOutdated:
        say("connection " + std::to_string(id) + " outdated cursor");
        // The temporary frame lives until the end of the full expression, which includes the
        // awaited write. The stream then starts below, after this notice.
        if (!co_await send_binary(ws, driftwire::replay::outdated_cursor_frame())) co_return;
        break;
      case CursorAnswer::kStream:
        break;
    }
    // Reached for an outdated cursor as well, where it gives the first message that has a larger
    // seq.
    start = driftwire::replay::start_index(cap, *cursor);
  }

  // Chosen when the connection starts, so with this option client frames go unread even before the
  // stall is due.
  if (o.stall_after >= 0) {
    // No reader: a stalled relay answers nothing, not even pings.
    co_await send_all(ws, o, cap, start, id);
  } else {
    using namespace net::experimental::awaitable_operators;
    // Waits for both sides: sending may finish first, and drain then holds the connection until
    // the client leaves. Errors are returned, not thrown, so neither side cancels the other.
    co_await (send_all(ws, o, cap, start, id) && drain(ws));
  }
}

// Accepts the TCP connection and then says nothing, reading until the client leaves.
net::awaitable<void> hold_silently(tcp::socket sock) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), kNoThrow);
    if (ec) co_return;
  }
}

net::awaitable<void> session(tcp::socket sock, const Options& o, const Capture& cap,
                             ssl::context* tls, int id) {
  // Comes before TLS, so with a certificate the client is left waiting in its TLS handshake and
  // without one in its HTTP upgrade.
  if (o.stall_handshake) {
    say("connection " + std::to_string(id) + " stalled");
    co_await hold_silently(std::move(sock));
    co_return;
  }
  beast::tcp_stream tcp_stream(std::move(sock));
  if (!tls) {
    co_await serve_ws(std::move(tcp_stream), o, cap, id);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  beast::get_lowest_layer(stream).expires_after(30s);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
  if (ec) {
    say("connection " + std::to_string(id) + " tls failed: " + ec.message());
    co_return;
  }
  // The limit was for the TLS handshake. Left set, it would cut off the connection later, while
  // the WebSocket stream has its own timeouts.
  beast::get_lowest_layer(stream).expires_never();
  co_await serve_ws(std::move(stream), o, cap, id);
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, const Options& o, const Capture& cap,
                                 ssl::context* tls) {
  for (int id = 1;; ++id) {
    auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
    // A failed accept uses up an id but does not stop the server.
    if (ec) continue;
    // Detached, so the loop accepts the next client at once and the sessions run side by side.
    // Options, capture and TLS context are passed by reference or pointer and belong to main.
    net::co_spawn(acceptor.get_executor(), session(std::move(sock), o, cap, tls, id),
                  net::detached);
  }
}

tcp::endpoint parse_listen(const std::string& text) {
  // Split at the last colon because an IPv6 address contains colons too: "[::1]:0" gives the host
  // "::1", without its brackets, and port 0. Host names are not resolved; make_address throws on
  // them, and main reports that.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--listen wants HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {net::ip::make_address(host),
          static_cast<unsigned short>(std::stoul(text.substr(colon + 1)))};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Serves a firehose capture over WebSocket as a relay would", "driftwire-replay"};
  app.set_version_flag("-V,--version", std::string("driftwire-replay ") + driftwire::kVersion);
  app.add_option("capture", o.capture_path,
                 "capture file: per message a 4-byte little-endian length and the bytes")
      ->required();
  app.add_option("--listen", o.listen, "address to listen on, HOST:PORT; port 0 picks one")
      ->capture_default_str();
  app.add_option("--cert", o.cert, "PEM certificate chain: serve wss instead of ws");
  app.add_option("--key", o.key, "PEM private key for --cert");
  app.add_option("--rate", o.rate, "messages per second per connection (default: full speed)");
  app.add_option("--seq-offset", o.seq_offset,
                 "add N (negative allowed) to every message's seq, as another relay numbers them");
  app.add_option("--skip-did", o.skip_dids,
                 "leave out the messages of this account (repeatable), as a relay that misses it");
  app.add_flag("--loop", o.loop, "start over at the end of the capture");
  app.add_flag("--close-at-end", o.close_at_end,
               "send a close frame at the end of the capture (default: stay open, silent)");
  app.add_option("--close-after", o.close_after, "send a close frame after N messages");
  app.add_option("--drop-after", o.drop_after, "drop the TCP connection after N messages");
  app.add_option("--reset-after", o.reset_after, "reset the TCP connection (RST) after N messages");
  app.add_option("--stall-after", o.stall_after,
                 "after N messages go silent: send nothing, read nothing");
  app.add_flag("--stall-handshake", o.stall_handshake,
               "accept TCP connections and never answer the handshake");
  app.add_option("--ping-after", o.ping_after, "send a ping after N messages");
  app.add_option("--text-after", o.text_after, "send a text message after N messages");
  app.add_option("--error-after", o.error_after, "send an #error frame after N messages");
  app.add_option("--garbage-after", o.garbage_after,
                 "send a binary message that is not CBOR after N messages");
  app.add_option("--huge-after", o.huge_after,
                 "send a 65 MiB binary message, in fragments, after N messages");
  app.add_option("--send-log", o.send_log,
                 "write 'index send_time_ns' (monotonic clock) per message sent to this file");
  CLI11_PARSE(app, argc, argv);
  // True when exactly one of the two was given.
  if (o.cert.empty() != o.key.empty()) {
    std::fprintf(stderr, "driftwire-replay: --cert and --key go together\n");
    return 2;
  }

  Capture cap;
  if (const auto err = driftwire::replay::load_capture(o.capture_path, cap)) {
    std::fprintf(stderr, "driftwire-replay: %s\n", err->c_str());
    return 1;
  }
  // Has to happen before the first client is accepted: sessions share the capture without locks
  // and expect its views to stay as they are.
  if (const auto err = driftwire::replay::adjust_capture(cap, o.seq_offset, o.skip_dids)) {
    std::fprintf(stderr, "driftwire-replay: %s\n", err->c_str());
    return 1;
  }
  try {
    // One thread runs everything, so coroutines switch only where they await, and lines from
    // different connections do not mix.
    net::io_context ioc(1);
    // Stays null without a certificate, which session takes as the sign to serve plain ws.
    std::unique_ptr<ssl::context> tls;
    if (!o.cert.empty()) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain_file(o.cert);
      tls->use_private_key_file(o.key, ssl::context::pem);
    }
    tcp::acceptor acceptor(ioc);
    const tcp::endpoint ep = parse_listen(o.listen);
    acceptor.open(ep.protocol());
    // Set before bind, where it takes effect, so that a restart can use the same port while old
    // connections are still in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Asked from the socket because port 0 lets the system choose; the line printed below is how a
    // caller learns the real port. The socket is already listening, so a client may connect as
    // soon as it reads that line.
    const tcp::endpoint bound = acceptor.local_endpoint();
    const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                     : bound.address().to_string();
    // The count is taken after filtering, so messages left out by --skip-did are not in it.
    say("listening on " + host + ":" + std::to_string(bound.port()) + " messages " +
        std::to_string(cap.messages.size()));
    net::co_spawn(ioc, accept_loop(std::move(acceptor), o, cap, tls.get()), net::detached);
    // Returns only when no work is left, and the accept loop keeps itself pending, so the server
    // normally runs until it is killed.
    ioc.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "driftwire-replay: %s\n", e.what());
    return 1;
  }
  return 0;
}
