#include "upstream/upstream_connection.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "base/ws_handshake.hpp"
#include "driftwire/core/json_writer.hpp"
#include "driftwire/wire/ws_reader.hpp"
#include "upstream/bulk_read_socket.hpp"
#include "upstream/name_lookup.hpp"
#include "upstream/read_buffer.hpp"
#include "upstream/tls_client.hpp"
#include "upstream/ws_url.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using ConnectionResult = Result<Ok, Error>;

// Reads take whatever the kernel holds, at least this much room behind the
// unread bytes; the buffer grows only for a frame larger than it.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kMinReadBytes = std::size_t{64} << 10;
// Events go into the channel once per read (waking each waiting subscriber
// once), or every this many events within a read.
constexpr std::size_t kMaxBurstEvents = 256;
constexpr auto kMaxLimitSecs = static_cast<std::uint64_t>(kLongestRun.count());
// How often the cursor follows the durable outputs when it is flushed after
// every message.
constexpr std::chrono::milliseconds kFollowOutputsFloor{100};
// How long the echo of the relay's close frame may take.
constexpr std::chrono::seconds kCloseEchoLimit{1};

using TlsStream = ssl::stream<BulkReadSocket>;

tcp::socket& socket_of(tcp::socket& s) { return s; }
tcp::socket& socket_of(TlsStream& s) { return s.next_layer().socket(); }

Error to_error(const error_code& ec) { return Error{ec.message(), {}}; }

std::optional<Clock::duration> limit_of(std::uint64_t secs) {
  if (secs == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxLimitSecs)));
}

// "Some(CloseFrame { code: 1000, reason: \"bye\" })", or "None" for a close
// frame without a status code.
std::string close_frame_debug(const ws::CloseReason& cr) {
  if (!cr.code) return "None";
  std::string out = "Some(CloseFrame { code: " + std::to_string(*cr.code) + ", reason: ";
  append_json_string(out, cr.reason);
  out += " })";
  return out;
}

ws::MaskKey new_mask_key() {
  ws::MaskKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::random_device rd;
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  return key;
}

// One connection: its opening, its message loop, a watchdog for its time
// limits and one writer for the control frames (pong, ping, close) that both
// send. Everything runs on one thread, so they share state without locks.
template <class Stream>
class Connection {
 public:
  Connection(Stream& stream, const UpstreamSettings& settings, const WantedCollections& wanted,
             const EventSender& events, CursorGate& gate, CursorWriter& cursor,
             FrameVerification* verification)
      : stream_(stream),
        socket_(socket_of(stream)),
        settings_(settings),
        wanted_(wanted),
        events_(events),
        gate_(gate),
        cursor_(cursor),
        handshake_limit_(limit_of(settings.handshake_timeout_secs)),
        idle_limit_(limit_of(settings.idle_timeout_secs)),
        timer_(socket_.get_executor()),
        write_done_(socket_.get_executor()),
        buffer_(kBufferBytes),
        reader_(ws::Sender::kServer),
        verification_(verification),
        key_arrived_(socket_.get_executor()),
        verification_room_(socket_.get_executor()),
        sink_(*this) {
    kept_.reserve(kMaxBurstEvents);
    if (verification_) {
      verification_->on_key_arrival([this] {
        key_pending_ = true;
        key_arrived_.cancel();
      });
    }
    // Over TLS, a read is often served from records already taken from the
    // kernel; the events kept so far go out only when a read has to wait
    // there, so that a burst followed by silence is never held back.
    if constexpr (kTls) stream_.next_layer().before_kernel_read([this] { send_kept(); });
  }

  ~Connection() {
    if (verification_) {
      verification_->on_key_arrival(nullptr);
      verification_->clear();
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `started`: when the attempt began, the start of the handshake limit.
  net::awaitable<ConnectionResult> run(const WsUrl& url, const tcp::resolver::results_type& to,
                                       Clock::time_point started) {
    using namespace net::experimental::awaitable_operators;
    if (handshake_limit_) watch(Watch::kDeadline, started + *handshake_limit_);
    // The watchdog (and the follower) only ever end by being cancelled, once
    // the body is done.
    if (verification_ && gate_.empty()) {
      co_await (body(url, to) || watchdog() || resume_verification());
    } else if (verification_) {
      co_await (body(url, to) || watchdog() || follow_outputs() || resume_verification());
    } else if (gate_.empty()) {
      co_await (body(url, to) || watchdog());
    } else {
      co_await (body(url, to) || watchdog() || follow_outputs());
    }
    if (fault_) std::rethrow_exception(fault_);
    co_return std::move(*result_);
  }

 private:
  enum class Watch : std::uint8_t { kNothing, kDeadline, kIdle };
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // Never throws: `||` waits for a branch that succeeds, so a fault must not
  // leave the watchdog running alone. It is rethrown once both are over.
  net::awaitable<void> body(const WsUrl& url, const tcp::resolver::results_type& to) {
    try {
      result_.emplace(co_await open(url, to));
      if (*result_) result_.emplace(co_await stream_messages());
    } catch (...) {
      fault_ = std::current_exception();
    }
  }

  // TCP connect, TLS and the WebSocket upgrade, all within the handshake limit.
  net::awaitable<ConnectionResult> open(const WsUrl& url, const tcp::resolver::results_type& to) {
    auto [connect_ec, endpoint] = co_await net::async_connect(socket_, to, kNoThrow);
    if (connect_ec) co_return failed(connect_ec);
    if constexpr (kTls) {
      if (auto ec = expect_peer(stream_.native_handle(), url.host)) co_return failed(ec);
      auto [tls_ec] = co_await stream_.async_handshake(ssl::stream_base::client, kNoThrow);
      if (tls_ec) co_return failed(tls_ec);
    }

    const std::string key = new_websocket_key();
    auto request = make_upgrade_request(url.host_header, url.target, key);
    auto [write_ec, written] = co_await http::async_write(stream_, request, kNoThrow);
    if (write_ec) co_return failed(write_ec);
    beast::flat_buffer head;
    http::response_parser<http::empty_body> parser;
    auto [read_ec, read] = co_await http::async_read_header(stream_, head, parser, kNoThrow);
    if (read_ec) co_return failed(read_ec);
    const auto& response = parser.get();
    if (auto ec = check_upgrade_response(response.base(), key)) co_return failed(ec);

    // Frames the relay sent right behind its answer were read with it.
    const auto early = head.data();
    if (early.size() != 0) {
      const auto room = buffer_.prepare(0, early.size());
      std::memcpy(room.data(), early.data(), early.size());
      buffer_.commit(early.size());
    }

    const std::string status =
        std::to_string(response.result_int()) + " " + std::string(response.reason());
    DW_LOG(log::Level::kInfo, log::kTargetUpstream, "upstream upgraded",
           {{"status", log::Text{status}}});
    metrics::upstream_connected().set(1);
    co_return Ok{};
  }

  // Handles every complete message in the buffer, then reads again, until the
  // connection ends.
  net::awaitable<ConnectionResult> stream_messages() {
    CursorFlusher& flusher =
        flusher_.emplace(cursor_, settings_.cursor_flush_secs, Clock::now(), &gate_);
    last_read_ = Clock::now();
    watch(idle_limit_ ? Watch::kIdle : Watch::kNothing);
    for (;;) {
      // Every message of one read arrived at the same moment.
      const auto now = Clock::now();
      const std::int64_t receipt_us = wall_clock_us();
      std::uint64_t needed = 0;
      for (;;) {
        auto item = reader_.next(buffer_.data());
        if (!item) {
          send_kept();
          co_return Unexpected{Error{std::string(item.error()), {}}};
        }
        buffer_.consume(item->consumed);
        using Kind = ws::Item::Kind;
        switch (item->kind) {
          case Kind::kNeedMore:
            needed = item->needed;
            break;
          case Kind::kBinary:
            if (verification_) {
              verification_->submit(item->payload, receipt_us, sink_);
            } else {
              handle_frame(item->payload, receipt_us);
            }
            break;
          case Kind::kText:
            DW_LOG(log::Level::kWarn, log::kTargetUpstream, "unexpected text frame",
                   {{"len", static_cast<std::uint64_t>(item->payload.size())}});
            break;
          case Kind::kPong:
            break;
          case Kind::kPing: {
            send_kept();  // the pong's write may take a while
            if (auto ec = co_await send_control(ws::Opcode::kPong, item->payload)) {
              const std::string err = ec.message();
              DW_LOG(log::Level::kWarn, log::kTargetUpstream, "pong send failed",
                     {{"err", log::Text{err}}});
              flusher.final_flush();
              co_return Ok{};
            }
            break;
          }
          case Kind::kClose: {
            send_kept();
            const std::string cf = close_frame_debug(item->close);
            DW_LOG(log::Level::kWarn, log::kTargetUpstream, "upstream sent close frame",
                   {{"cf", log::Text{cf}}});
            flusher.final_flush();
            co_await answer_close(item->close);
            co_return Ok{};
          }
        }
        if (item->kind == Kind::kNeedMore) break;
        if (flusher.flush_due(now)) {
          send_kept();  // the file never names a frame whose events are not yet sent
          flusher.periodic_flush(now);
        }
      }
      if constexpr (!kTls) send_kept();  // every plain read goes to the kernel
      if (!gate_.has_room()) {
        if (auto room = co_await wait_for_outputs(); !room) co_return room;
      }
      if (verification_ && !verification_->has_room()) co_await wait_for_keys();

      const auto room = buffer_.prepare(kMinReadBytes, static_cast<std::size_t>(needed));
      auto [ec, n] =
          co_await stream_.async_read_some(net::buffer(room.data(), room.size()), kNoThrow);
      if (ec) {
        send_kept();
        if (failure_) co_return Unexpected{to_error(*failure_)};
        // A relay, or a balancer before it, may end TCP without TLS's
        // close_notify: between two messages that is the stream's end, as
        // over ws://; inside a message it stays an error.
        const bool between_messages = buffer_.data().empty() && reader_.between_messages();
        if (ec == net::error::eof || (ec == ssl::error::stream_truncated && between_messages)) {
          flusher.final_flush();
          co_return Ok{};
        }
        co_return Unexpected{to_error(ec)};
      }
      buffer_.commit(n);
      last_read_ = Clock::now();
      pinged_ = false;
    }
  }

  void send_kept() {
    if (!kept_.empty()) events_.send_all(kept_);
  }

  // One frame through the frame handler, its seq recorded for the cursor.
  void handle_frame(Bytes message, std::int64_t receipt_us) {
    if (const auto seq = handle_binary_message(message, receipt_us, wanted_,
                                               {gate_, kept_, events_.receiver_count() != 0}))
      flusher_->record(*seq);
    if (kept_.size() >= kMaxBurstEvents) send_kept();
  }

  // Where verified frames go: the frame handler, or past the events for a
  // rejected one, whose seq the cursor may then pass as well.
  class Sink final : public FrameSink {
   public:
    explicit Sink(Connection& c) : c_(c) {}
    void deliver(Bytes message, std::int64_t receipt_us) override {
      c_.handle_frame(message, receipt_us);
    }
    void pass_over(std::optional<std::int64_t> seq) override {
      if (!c_.gate_.empty()) c_.gate_.accept(seq, {});
      if (seq) c_.flusher_->record(*seq);
    }

   private:
    Connection& c_;
  };

  // Hands on the frames that waited for keys as the keys arrive.
  net::awaitable<void> resume_verification() {
    for (;;) {
      if (!key_pending_) {
        key_arrived_.expires_at(Clock::time_point::max());
        co_await key_arrived_.async_wait(kNoThrow);
        const auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) co_return;
      }
      key_pending_ = false;
      if (!flusher_) continue;  // frames come only after the upgrade
      verification_->resume(sink_);
      send_kept();
      verification_room_.cancel();
    }
  }

  // Stops reading while too many frames wait for their keys. The relay's
  // silence meanwhile is ours: the idle limit starts afresh afterwards.
  net::awaitable<void> wait_for_keys() {
    send_kept();
    watch(Watch::kNothing);
    while (!verification_->has_room()) {
      verification_room_.expires_at(Clock::time_point::max());
      co_await verification_room_.async_wait(kNoThrow);
    }
    last_read_ = Clock::now();
    pinged_ = false;
    watch(idle_limit_ ? Watch::kIdle : Watch::kNothing);
  }

  // Stops reading while a durable output has no room, until it has or fails.
  // The silence of the relay meanwhile is ours, not the relay's: the idle
  // limit starts afresh once reading resumes.
  net::awaitable<ConnectionResult> wait_for_outputs() {
    send_kept();
    watch(Watch::kNothing);
    auto room = co_await gate_.wait_for_room();
    last_read_ = Clock::now();
    pinged_ = false;
    watch(idle_limit_ ? Watch::kIdle : Watch::kNothing);
    co_return room;
  }

  // The durable outputs report what they hold after the messages that carried
  // it: the cursor is offered to the file at every flush interval, also while
  // no message comes.
  net::awaitable<void> follow_outputs() {
    const auto secs = std::min(settings_.cursor_flush_secs, kMaxLimitSecs);
    const Clock::duration period =
        secs == 0 ? Clock::duration(kFollowOutputsFloor)
                  : Clock::duration(std::chrono::seconds(static_cast<std::int64_t>(secs)));
    net::steady_timer tick(socket_.get_executor());
    for (;;) {
      tick.expires_after(period);
      co_await tick.async_wait(kNoThrow);
      const auto state = co_await net::this_coro::cancellation_state;
      if (state.cancelled() != net::cancellation_type::none) co_return;
      if (!flusher_) continue;
      send_kept();  // the file never names a frame whose events are not yet sent
      flusher_->periodic_flush(Clock::now());
    }
  }

  // The closing handshake: the relay's status code goes back to it, within a
  // second (or the handshake limit, when shorter), so that a relay that
  // stopped reading cannot hold the connection; it then ends whatever the
  // write did.
  net::awaitable<void> answer_close(const ws::CloseReason& cr) {
    std::array<std::uint8_t, 2> payload{};
    std::size_t n = 0;
    if (cr.code) {
      payload = {static_cast<std::uint8_t>(*cr.code >> 8), static_cast<std::uint8_t>(*cr.code)};
      n = 2;
    }
    const Clock::duration limit =
        handshake_limit_ ? std::min<Clock::duration>(*handshake_limit_, kCloseEchoLimit)
                         : Clock::duration(kCloseEchoLimit);
    watch(Watch::kDeadline, Clock::now() + limit);
    co_await send_control(ws::Opcode::kClose, std::span(payload).first(n));
  }

  // Writes one masked control frame; waits for a write already under way
  // (the loop's pong or close, the watchdog's ping) so that frames never
  // interleave.
  net::awaitable<error_code> send_control(ws::Opcode opcode,
                                          std::span<const std::uint8_t> payload) {
    while (writing_) {
      write_done_.expires_at(Clock::time_point::max());
      co_await write_done_.async_wait(kNoThrow);
    }
    writing_ = true;
    const ws::MaskKey key = new_mask_key();
    const std::size_t header =
        ws::encode_frame_header(std::span(control_).template first<ws::kMaxHeaderBytes>(), opcode,
                                true, payload.size(), key);
    const std::span body = std::span(control_).subspan(header, payload.size());
    std::copy(payload.begin(), payload.end(), body.begin());  // an empty ping has no data pointer
    ws::apply_mask(body, key);
    auto [ec, n] = co_await net::async_write(
        stream_, net::buffer(control_.data(), header + body.size()), kNoThrow);
    writing_ = false;
    write_done_.cancel();
    co_return ec;
  }

  // The one timer of the connection: ends it when the handshake limit passes
  // or the relay stays silent for the idle limit, and sends a keep-alive ping
  // halfway through a silence. Reads only note the time; nothing is re-armed
  // per read.
  net::awaitable<void> watchdog() {
    for (;;) {
      timer_.expires_at(next_check());
      co_await timer_.async_wait(kNoThrow);
      const auto state = co_await net::this_coro::cancellation_state;
      if (state.cancelled() != net::cancellation_type::none) co_return;
      const auto now = Clock::now();
      if (watch_ == Watch::kDeadline && now >= deadline_) {
        expire(beast::error::timeout);
      } else if (watch_ == Watch::kIdle) {
        const auto silence = now - last_read_;
        if (silence >= *idle_limit_) {
          expire(beast::error::timeout);
        } else if (!pinged_ && silence >= *idle_limit_ / 2) {
          pinged_ = true;
          if (auto ec = co_await send_control(ws::Opcode::kPing, {})) expire(ec);
        }
      }
    }
  }

  Clock::time_point next_check() const {
    switch (watch_) {
      case Watch::kDeadline:
        return deadline_;
      case Watch::kIdle:
        return last_read_ + (pinged_ ? *idle_limit_ : *idle_limit_ / 2);
      case Watch::kNothing:
        break;
    }
    return Clock::time_point::max();
  }

  void watch(Watch what, Clock::time_point deadline = {}) {
    watch_ = what;
    deadline_ = deadline;
    timer_.cancel();  // the watchdog looks again
  }

  // Ends the connection from the watchdog: closing the socket makes the
  // pending read or write fail, and the loop reports `why`.
  void expire(error_code why) {
    if (!failure_) failure_ = why;
    watch_ = Watch::kNothing;
    error_code ignored;
    socket_.close(ignored);
  }

  ConnectionResult failed(const error_code& ec) const {
    return Unexpected{to_error(failure_ ? *failure_ : ec)};
  }

  Stream& stream_;
  tcp::socket& socket_;
  const UpstreamSettings& settings_;
  const WantedCollections& wanted_;
  const EventSender& events_;
  CursorGate& gate_;
  CursorWriter& cursor_;
  const std::optional<Clock::duration> handshake_limit_;
  const std::optional<Clock::duration> idle_limit_;

  net::steady_timer timer_;
  Watch watch_ = Watch::kNothing;
  Clock::time_point deadline_;
  Clock::time_point last_read_;
  bool pinged_ = false;                // a keep-alive ping went out since the last read
  std::optional<error_code> failure_;  // why the watchdog closed the socket

  bool writing_ = false;
  net::steady_timer write_done_;
  std::array<std::uint8_t, ws::kMaxHeaderBytes + ws::kMaxControlPayload> control_{};

  ReadBuffer buffer_;
  ws::MessageReader reader_;
  std::vector<PublishedEventPtr> kept_;
  std::optional<CursorFlusher> flusher_;  // from the upgrade on
  std::optional<ConnectionResult> result_;
  std::exception_ptr fault_;

  FrameVerification* verification_;
  net::steady_timer key_arrived_;
  bool key_pending_ = false;  // a key arrived since the frames were last resumed
  net::steady_timer verification_room_;
  Sink sink_;
};

}  // namespace

net::awaitable<ConnectionResult> run_connection(const std::string& url_text,
                                                const UpstreamSettings& settings,
                                                const WantedCollections& wanted,
                                                const EventSender& events, CursorGate& gate,
                                                CursorWriter& cursor,
                                                FrameVerification* verification) {
  const auto url = parse_ws_url(url_text);
  if (!url) co_return Unexpected{Error{url.error(), {}}};
  const auto started = Clock::now();
  const auto executor = co_await net::this_coro::executor;
  const auto endpoints = co_await look_up(url->host, std::to_string(url->port));
  if (!endpoints) co_return Unexpected{to_error(endpoints.error())};

  if (!url->tls) {
    tcp::socket socket(executor);
    Connection<tcp::socket> connection(socket, settings, wanted, events, gate, cursor,
                                       verification);
    co_return co_await connection.run(*url, *endpoints, started);
  }
  auto ctx = make_tls_context();
  if (!ctx) co_return Unexpected{std::move(ctx).error()};
  TlsStream stream(BulkReadSocket(tcp::socket(executor)), **ctx);
  Connection<TlsStream> connection(stream, settings, wanted, events, gate, cursor, verification);
  co_return co_await connection.run(*url, *endpoints, started);
}

}  // namespace driftwire
