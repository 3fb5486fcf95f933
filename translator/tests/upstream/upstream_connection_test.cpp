// The upstream connection against a relay that writes raw bytes on a real
// loopback socket: frames, fragments and control frames, the limits, protocol
// errors, how a connection ends (clean with a final flush, or an error), the
// failed pong and the keep-alive ping.
#include "upstream/upstream_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "base/log_settings.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/ws_handshake.hpp"
#include "driftwire/wire/ws_reader.hpp"
#include "fake_durable_output.hpp"
#include "fsync_hook.hpp"
#include "test_captures.hpp"
#include "test_support.hpp"
#include "upstream/reconnect_loop.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using Bytes8 = std::vector<std::uint8_t>;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Bytes8 frame(ws::Opcode op, bool fin, const Bytes8& payload, std::uint8_t first_bits = 0) {
  std::array<std::uint8_t, ws::kMaxHeaderBytes> header{};
  const std::size_t n = ws::encode_frame_header(header, op, fin, payload.size(), std::nullopt);
  header[0] |= first_bits;
  Bytes8 out(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes8 text(std::string_view s) { return Bytes8(s.begin(), s.end()); }

// The first message of the varied capture: a frame with seq 1.
const Bytes8& first_message() {
  static const Bytes8 message = [] {
    auto messages = test::capture_messages("varied.bin");
    return messages.empty() ? Bytes8{} : messages.front();
  }();
  return message;
}

// One relay connection over blocking sockets: answers the upgrade, then does
// what the test says. Every wait is bounded.
class RawRelay {
 public:
  RawRelay() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay listener");
    port_ = ntohs(a.sin_port);
  }
  ~RawRelay() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/xrpc/sub"; }

  // Accepts the client and answers its upgrade, `extra` in the same write.
  bool accept(const Bytes8& extra = {}, std::string_view status = "101 Switching Protocols") {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    if (conn_ >= 0) ::close(conn_);
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const Bytes8 got = read_some();
      if (got.empty()) return false;
      request.append(got.begin(), got.end());
    }
    request_ = request;
    const std::string field = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(field) + field.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at);
    const std::string answer = "HTTP/1.1 " + std::string(status) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               websocket_accept(key) + "\r\n\r\n";
    send(cat({text(answer), extra}));
    return true;
  }

  // The request line of the last upgrade accepted ("GET /x HTTP/1.1").
  std::string request_line() const { return request_.substr(0, request_.find("\r\n")); }

  // Whether a client is waiting to be accepted.
  bool connection_waiting() const {
    pollfd p{listen_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  void send(const Bytes8& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(conn_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // What arrived within 10 s; empty at the end of the stream.
  Bytes8 read_some() {
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    Bytes8 buf(65536);
    const ssize_t n = ::recv(conn_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  // The next control frame the client sent, unmasked: {opcode, payload}.
  std::optional<std::pair<ws::Opcode, Bytes8>> read_frame() {
    while (true) {
      auto h = ws::parse_frame_header(pending_, ws::Sender::kClient);
      if (!h) return std::nullopt;
      if (*h && pending_.size() >= (*h)->header_size + (*h)->payload_size) {
        const auto& fh = **h;
        Bytes8 payload(
            pending_.begin() + static_cast<std::ptrdiff_t>(fh.header_size),
            pending_.begin() + static_cast<std::ptrdiff_t>(fh.header_size + fh.payload_size));
        ws::apply_mask(payload, *fh.mask);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                                fh.header_size + fh.payload_size));
        return std::pair{fh.opcode, payload};
      }
      const Bytes8 more = read_some();
      if (more.empty()) return std::nullopt;
      pending_.insert(pending_.end(), more.begin(), more.end());
    }
  }

  void close() { ::shutdown(conn_, SHUT_WR); }  // FIN
  void reset() {                                // RST
    const linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  std::string request_;
  std::uint16_t port_ = 0;
  Bytes8 pending_;
};

// The client: run_connection on a single-threaded io_context that the test
// drives, so that it can stop the client between two steps of the relay->
class UpstreamConnection : public ::testing::Test {
 protected:
  UpstreamConnection() {
    static const bool logging = [] {
      log::install_logging(LogSettings{"warn", "json"});
      return true;
    }();
    (void)logging;
    settings.cursor_path = (dir.path() / "cursor").string();
    settings.cursor_flush_secs = 3600;  // only the final flush writes
  }

  void start() {
    url = relay->url();
    metrics::upstream_connected().set(0);
    ioc.restart();  // a run that ran out of work left the io_context stopped
    net::co_spawn(ioc, run(), net::detached);
  }

  // The connection, then the writes of the cursor it asked for.
  net::awaitable<void> run() {
    CursorFile cursor(settings.cursor_path.native());
    CursorWriter writer(cursor, co_await net::this_coro::executor, blocking.get_executor());
    auto ended = co_await run_connection(url, settings, {}, sender, gate, writer);
    co_await writer.settle();
    result = std::move(ended);
  }

  // Runs the client until `done` holds; false after 20 s.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ioc.run_one_for(10ms);
    }
    return true;
  }
  bool finish() {
    return run_until([this] { return result.has_value(); });
  }
  bool upgraded() {
    return run_until([] { return metrics::upstream_connected().value() == 1; });
  }

  std::size_t events_received() {
    std::size_t n = 0;
    while (rx.try_recv().kind == Received::Kind::kEvent) ++n;
    return n;
  }
  std::optional<std::string> cursor_file() const {
    if (!std::filesystem::exists(settings.cursor_path)) return std::nullopt;
    return test::file_text(settings.cursor_path);
  }

  TempDir dir;
  UpstreamSettings settings;
  std::string url;
  std::unique_ptr<RawRelay> relay = std::make_unique<RawRelay>();
  net::thread_pool blocking{1};  // the cursor's writes; outlives the loop and what it holds
  net::io_context ioc{1};
  EventSender sender = make_event_channel(1024);
  CursorGate gate;
  EventReceiver rx = sender.subscribe();
  std::optional<Result<Ok, Error>> result;
};

struct StreamCase {
  const char* name;
  Bytes8 after_upgrade;  // sent in the same write as the upgrade answer
  Bytes8 then;           // sent once the client is connected
  bool fin;              // then the relay ends the stream
  std::string error;     // empty: a clean end
  std::size_t events;
  std::optional<Bytes8> reply;  // the control frame payload the relay gets back
};

TEST_F(UpstreamConnection, FramesAndEndings) {
  using ws::Opcode;
  const Bytes8& message = first_message();
  const std::size_t message_events = decode_frame(message, 0)->events.size();
  const Bytes8 half1(message.begin(), message.begin() + 10);
  const Bytes8 half2(message.begin() + 10, message.end());
  const Bytes8 close_bye = cat({{0x03, 0xe8}, text("bye")});
  const StreamCase cases[] = {
      {"frames behind the upgrade answer",
       frame(Opcode::kBinary, true, message),
       {},
       true,
       "",
       message_events,
       {}},
      {"fragments with a ping between them",
       {},
       cat({frame(Opcode::kBinary, false, half1), frame(Opcode::kPing, true, text("p")),
            frame(Opcode::kContinuation, true, half2)}),
       true,
       "",
       message_events,
       text("p")},
      {"a text message is ignored",
       {},
       cat({frame(Opcode::kText, true, text("hello")), frame(Opcode::kBinary, true, message)}),
       true,
       "",
       message_events,
       {}},
      {"a close frame is answered with its code",
       {},
       cat({frame(Opcode::kBinary, true, message), frame(Opcode::kClose, true, close_bye)}),
       false,
       "",
       message_events,
       Bytes8{0x03, 0xe8}},
      {"a close frame without a code", frame(Opcode::kClose, true, {}), {}, false, "", 0, Bytes8{}},
      {"a masked frame",
       {},
       {0x82, 0x81, 1, 2, 3, 4, 5},
       false,
       std::string(ws::kMaskedFromServer),
       0,
       {}},
      {"reserved bits",
       {},
       frame(Opcode::kBinary, true, message, 0x40),
       false,
       std::string(ws::kReservedBits),
       0,
       {}},
      {"a close code that must not be sent",
       {},
       frame(Opcode::kClose, true, {0x03, 0xed}),
       false,
       std::string(ws::kBadCloseCode),
       0,
       {}},
      // The header alone: the frame is refused before its payload is awaited.
      {"a frame over 16 MiB",
       {},
       {0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0x01},
       false,
       std::string(ws::kFrameTooBig),
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cursor_dir;
    settings.cursor_path = (cursor_dir.path() / "cursor").string();
    relay = std::make_unique<RawRelay>();
    result.reset();
    events_received();
    start();
    std::thread peer([&] {
      if (!relay->accept(c.after_upgrade)) return;
      relay->send(c.then);
      if (c.reply) {
        auto got = relay->read_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->second, *c.reply);
      }
      if (c.fin) relay->close();
      relay->read_some();  // until the client has gone
    });
    const bool finished = finish();
    peer.join();
    ASSERT_TRUE(finished);
    if (c.error.empty()) {
      EXPECT_TRUE(*result) << result->error().message;
      const bool framed = c.events > 0;  // the cases with a message carry seq 1
      EXPECT_EQ(cursor_file(), framed ? std::optional<std::string>("1\n") : std::nullopt);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, c.error);
      EXPECT_EQ(cursor_file(), std::nullopt);  // no final flush after an error
    }
    EXPECT_EQ(events_received(), c.events);
  }
}

TEST_F(UpstreamConnection, MessagesUpTo64MiBInFragmentsAndNotOneByteMore) {
  const auto parse_errors = [] {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < kDecodeErrorKindCount; ++k)
      n += metrics::parse_errors(static_cast<DecodeErrorKind>(k)).value();
    return n;
  };
  auto& bytes = metrics::upstream_bytes_received();
  const auto errors0 = parse_errors(), bytes0 = bytes.value();
  start();
  std::thread peer([&] {
    ASSERT_TRUE(relay->accept());
    const Bytes8 quarter(std::size_t{16} << 20, 0);  // not CBOR: one parse error
    for (int i = 0; i < 4; ++i)
      relay->send(frame(i == 0 ? ws::Opcode::kBinary : ws::Opcode::kContinuation, i == 3, quarter));
    for (int i = 0; i < 4; ++i)
      relay->send(frame(i == 0 ? ws::Opcode::kBinary : ws::Opcode::kContinuation, false, quarter));
    relay->send(frame(ws::Opcode::kContinuation, true, {0}));
    relay->read_some();
  });
  const bool finished = finish();
  peer.join();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, ws::kMessageTooBig);
  EXPECT_EQ(parse_errors() - errors0, 1u);
  EXPECT_EQ(bytes.value() - bytes0, std::uint64_t{64} << 20);
}

TEST_F(UpstreamConnection, FailedPongEndsCleanlyWithTheFinalFlush) {
  const Bytes8& message = first_message();
  start();
  std::thread peer([&] { relay->accept(); });
  const bool connected = upgraded();
  peer.join();
  ASSERT_TRUE(connected);
  // The client is stopped while the ping and the reset arrive, so it reads the
  // ping first and its pong then meets a reset connection.
  relay->send(cat({frame(ws::Opcode::kBinary, true, message),
                   frame(ws::Opcode::kPing, true, text("are you there"))}));
  relay->reset();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(finish());
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(*result) << result->error().message;
  EXPECT_THAT(logged, HasSubstr("\"message\":\"pong send failed\""));
  EXPECT_EQ(cursor_file(), "1\n");
}

TEST_F(UpstreamConnection, ReadErrorAfterAWrittenPongIsAnError) {
  const Bytes8& message = first_message();
  start();
  std::thread peer([&] {
    ASSERT_TRUE(relay->accept());
    relay->send(cat(
        {frame(ws::Opcode::kBinary, true, message), frame(ws::Opcode::kPing, true, text("x"))}));
    auto pong = relay->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, ws::Opcode::kPong);
    relay->reset();
  });
  ::testing::internal::CaptureStdout();
  const bool finished = finish();
  peer.join();
  ASSERT_TRUE(finished);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().message, HasSubstr("reset"));
  EXPECT_THAT(logged, Not(HasSubstr("pong send failed")));
  EXPECT_EQ(cursor_file(), std::nullopt);
}

TEST_F(UpstreamConnection, SilentRelayIsPingedThenDropped) {
  settings.idle_timeout_secs = 1;
  start();
  std::thread peer([&] {
    ASSERT_TRUE(relay->accept());
    auto ping = relay->read_frame();  // after half a second of silence
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->first, ws::Opcode::kPing);
    relay->read_some();  // no pong: the client gives up after the idle limit
  });
  const bool finished = finish();
  peer.join();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().message, HasSubstr("timeout"));
}

TEST_F(UpstreamConnection, DurableOutputsHoldBackTheReadsAndTheCursor) {
  using ws::Opcode;
  const auto messages = test::capture_messages("varied.bin");
  ASSERT_GE(messages.size(), 4u);
  auto output = std::make_shared<test::FakeOutput>();
  gate.add(output);
  settings.cursor_flush_secs = 0;
  settings.idle_timeout_secs = 2;
  start();
  std::thread peer([&] { relay->accept(frame(Opcode::kBinary, true, messages[0])); });
  const bool first = run_until([&] { return output->handed.size() == 1; });
  peer.join();
  ASSERT_TRUE(first);

  // The cursor follows what the output holds, with the relay silent.
  ioc.run_for(300ms);
  EXPECT_EQ(cursor_file(), std::nullopt) << "written before the output held frame 1";
  output->hold(1, 1);
  EXPECT_TRUE(run_until([&] { return cursor_file() == "1\n"; }));

  // No room: the message already read is handled, nothing behind it is read,
  // and the wait is not taken for a silent relay.
  output->set_room(false);
  relay->send(frame(Opcode::kBinary, true, messages[1]));
  ASSERT_TRUE(run_until([&] { return output->handed.size() == 2; }));
  relay->send(frame(Opcode::kBinary, true, messages[2]));
  ioc.run_for(2500ms);
  EXPECT_EQ(output->handed.size(), 2u);
  ASSERT_FALSE(result) << result->error().message;
  output->set_room(true);
  ASSERT_TRUE(run_until([&] { return output->handed.size() == 3; }));

  // A failed output ends the connection with its error.
  output->set_room(false);
  relay->send(frame(Opcode::kBinary, true, messages[3]));
  ASSERT_TRUE(run_until([&] { return output->handed.size() == 4; }));
  output->fail("disk full");
  ASSERT_TRUE(finish());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "disk full");
}

// The cursor file is written on the blocking pool: a write stuck in its fsync
// holds back neither reading nor delivery, and once it is done the newest
// seq is written, not those asked for meanwhile.
TEST_F(UpstreamConnection, StalledCursorWriteNeverHoldsBackDelivery) {
  const auto messages = test::capture_messages("varied.bin");
  ASSERT_GE(messages.size(), 50u);
  std::size_t total = 0;
  for (const Bytes8& m : messages) total += decode_frame(m, 0)->events.size();
  const std::int64_t last_seq = *decode_frame(messages.back(), 0)->seq;
  settings.cursor_flush_secs = 0;  // a write after every message
  test::FsyncStall stall;
  start();
  std::thread peer([&] { relay->accept(frame(ws::Opcode::kBinary, true, messages[0])); });
  const bool connected = upgraded();
  peer.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(run_until([&] { return stall.wait_held(0s); })) << "no cursor write began";

  std::thread rest([&] {
    for (std::size_t i = 1; i < messages.size(); ++i)
      relay->send(frame(ws::Opcode::kBinary, true, messages[i]));
  });
  std::size_t received = 0;
  const bool delivered = run_until([&] { return (received += events_received()) == total; });
  rest.join();
  EXPECT_TRUE(delivered) << received << " of " << total
                         << " events while the cursor write was stalled";
  EXPECT_EQ(cursor_file(), std::nullopt);

  stall.release();
  relay->close();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(*result) << result->error().message;
  EXPECT_EQ(cursor_file(), std::to_string(last_seq) + "\n");
  EXPECT_EQ(stall.calls().size(), 4u) << "the first seq and the last written, nothing between";
}

// A clean end's final flush lands before the next connection reads the
// cursor, however long its write takes.
TEST_F(UpstreamConnection, NextConnectionWaitsForTheFinalFlush) {
  settings.upstream_url = relay->url();
  settings.reconnect_min_delay_ms = 0;
  settings.reconnect_max_delay_ms = 0;
  test::FsyncStall stall;
  ioc.restart();
  net::co_spawn(
      ioc,
      [this]() -> net::awaitable<void> {
        (void)co_await run_upstream(settings, sender, gate, blocking.get_executor());
      },
      net::detached);
  std::thread peer([&] {
    if (!relay->accept(frame(ws::Opcode::kBinary, true, first_message()))) return;
    relay->close();
    relay->read_some();
  });
  const bool stalled = run_until([&] { return stall.wait_held(0s); });
  peer.join();
  ASSERT_TRUE(stalled) << "no final flush";
  ioc.run_for(300ms);
  EXPECT_FALSE(relay->connection_waiting()) << "reconnected before the final flush landed";

  stall.release();
  std::thread second([&] { relay->accept(); });
  const bool reconnected = upgraded();
  second.join();
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(relay->request_line(), "GET /xrpc/sub?cursor=1 HTTP/1.1");
}

TEST_F(UpstreamConnection, DeclinedUpgradeIsAnError) {
  start();
  std::thread peer([&] { relay->accept({}, "403 Forbidden"); });
  const bool finished = finish();
  peer.join();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().message, HasSubstr("declined"));
  EXPECT_EQ(metrics::upstream_connected().value(), 0);
}

}  // namespace
}  // namespace driftwire
