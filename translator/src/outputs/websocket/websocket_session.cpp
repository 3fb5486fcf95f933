// A session is three coroutines on the connection's strand: the reader
// (client messages, pings, close), the writer (the only one that writes to
// the socket: control frames first, then events in batches) and a watchdog
// (pings and time limits). The first of them to end ends the others.
#include "outputs/websocket/websocket_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "base/clock.hpp"
#include "base/error_report.hpp"
#include "base/gathered_send.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "driftwire/wire/ws_client_reader.hpp"
#include "driftwire/wire/ws_frame.hpp"
#include "outputs/websocket/options_update.hpp"
#include "outputs/websocket/subscriber_feed.hpp"
#include "outputs/websocket/write_batch.hpp"

namespace driftwire {

bool starts_with_replay(const SubscribeRequest& request, const ReplaySource* log,
                        std::int64_t now_us) {
  return log && request.cursor && *request.cursor <= now_us;
}

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

// Text messages from a client above this size close the connection.
constexpr std::size_t kMaxClientMessageBytes = 10'000'000;
// How long a close handshake may take before the connection is dropped.
constexpr std::chrono::seconds kCloseGrace{5};
constexpr std::chrono::milliseconds kWatchdogTick{1000};
constexpr std::chrono::milliseconds kMinWatchdogTick{10};
// Filters in the connect log line are cut to this many bytes.
constexpr std::size_t kLoggedListBytes = 200;

// "a,b,c", cut to kLoggedListBytes with a note of how many there are.
std::string list_for_log(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
    if (out.size() > kLoggedListBytes) {
      out.resize(kLoggedListBytes);
      out += fmt::format("... ({} in all)", items.size());
      break;
    }
  }
  return out;
}

class Session {
 public:
  Session(tcp::socket socket, SessionStart start)
      : socket_(std::move(socket)),
        start_(std::move(start)),
        filter_(start_.request.filters),
        feed_(std::move(start_.sender), start_.log, start_.peer),
        wake_(socket_.get_executor(), 1) {
    if (start_.events) {
      feed_.start_live(std::move(*start_.events));
    } else if (!start_.request.require_hello) {
      open_events();
    }
  }

  net::awaitable<void> run() {
    log_connected();
    co_await (guard(read_client()) || guard(write_events()) || guard(watch()));
    co_await finish();
    DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket subscriber gone",
           {{"peer", log::Text{start_.peer}}, {"reason", log::Str{end_reason_}}});
  }

 private:
  // Runs one of the three coroutines; whatever ends it, it ends normally.
  net::awaitable<void> guard(net::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (const boost::system::system_error& e) {
      // Cancelled because another of the three ended first: its reason stands.
      if (e.code() != net::error::operation_aborted &&
          e.code() != net::experimental::error::channel_cancelled)
        end(e.what());
    } catch (const std::exception& e) {
      end(e.what());  // e.g. out of memory: this subscriber only
    }
  }

  // Records why the session ends; only the first reason counts.
  void end(std::string reason) {
    if (end_reason_.empty()) end_reason_ = std::move(reason);
  }

  void poke() {
    wake_.try_send(error_code{});
    feed_.interrupt_wait();
  }

  // Only the latest ping is answered, so that a client sending pings without
  // reading cannot make the queue grow.
  void queue_pong(std::string_view payload) {
    if (closing_) return;  // nothing may follow a close frame
    control_.pong = std::string(payload);
    poke();
  }

  void queue_ping() {
    if (closing_) return;
    control_.ping = true;
    poke();
  }

  // Queues the close frame; `code` 0 sends one without a status code.
  void queue_close(std::uint16_t code, std::string_view reason, std::string end_reason) {
    if (closing_) return;
    control_.close = code == 0 ? std::string() : ws::close_payload(code, reason);
    closing_ = true;
    closing_since_ = Clock::now();
    end(std::move(end_reason));
    poke();
  }

  void refuse(std::uint16_t code, std::string_view reason) {
    queue_close(code, reason, fmt::format("closed with {}: {}", code, reason));
  }

  void handle(const ws::ClientItem& item) {
    using Kind = ws::ClientItem::Kind;
    switch (item.kind) {
      case Kind::kText:
        on_text(item.payload);
        break;
      case Kind::kPing:
        queue_pong(item.payload);
        break;
      case Kind::kPong:
        ping_outstanding_ = false;
        break;
      case Kind::kClose:
        // The reply repeats the client's code, as the close handshake expects.
        queue_close(item.code, {},
                    item.code == 0
                        ? std::string("the client closed the connection")
                        : fmt::format("the client closed the connection ({})", item.code));
        break;
      case Kind::kFail:
        refuse(item.code, item.payload);
        break;
      case Kind::kNeedMore:
        break;
    }
  }

  void on_text(std::string_view text) {
    if (closing_) return;
    auto settings = parse_options_update(text);
    if (!settings) return refuse(ws::kClosePolicyViolation, settings.error());
    filter_ = SubscriberFilter(*settings);
    DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket subscriber options updated",
           {{"peer", log::Text{start_.peer}},
            {"wanted_collections", log::Str{list_for_log(settings->wanted_collections)}},
            {"wanted_dids", log::Str{list_for_log(settings->wanted_dids)}},
            {"max_message_size_bytes", settings->max_message_size_bytes}});
    if (!feed_.started()) {  // the hello: events flow from now on
      open_events();
      poke();
    }
  }

  // A replay from the log when asked for and possible; the live stream otherwise.
  void open_events() {
    if (starts_with_replay(start_.request, start_.log.get(), wall_clock_us())) {
      feed_.start_replay(*start_.request.cursor);
    } else {
      feed_.start_live();
    }
  }

  net::awaitable<void> read_client() {
    ws::ClientReader reader(kMaxClientMessageBytes);
    const std::string_view early = start_.received;
    std::copy(early.begin(), early.end(), reader.prepare(early.size()).begin());
    reader.commit(early.size());
    for (;;) {
      for (ws::ClientItem item = reader.next(); item.kind != ws::ClientItem::Kind::kNeedMore;
           item = reader.next())
        handle(item);
      const auto room = reader.prepare(16 * 1024);
      auto [ec, n] =
          co_await socket_.async_read_some(net::buffer(room.data(), room.size()), kNoThrow);
      if (ec) {
        if (closing_) break;  // the writer still owes the close frame
        end(ec == net::error::eof ? std::string("the client went away without a close frame")
                                  : "read failed: " + io_error_text(ec));
        co_return;
      }
      reader.commit(n);
    }
    net::steady_timer idle(socket_.get_executor(), Clock::time_point::max());
    co_await idle.async_wait(kNoThrow);  // until the writer or the watchdog ends the session
  }

  net::awaitable<void> write_events() {
    WriteBatch batch;
    for (;;) {
      if (!control_.empty()) {
        const bool has_close = control_.close.has_value();
        const std::string frames = control_.take();
        auto [ec, n] = co_await net::async_write(socket_, net::buffer(frames), kNoThrow);
        if (ec) {
          end("write failed: " + io_error_text(ec));
          co_return;
        }
        if (has_close) {
          close_sent_ = true;
          co_return;
        }
        continue;
      }
      if (feed_.replaying()) {
        if (!co_await feed_.replay_step(batch, filter_, write_)) co_return;
        continue;
      }
      if (!feed_.live()) {  // waiting for the hello
        co_await wake_.async_receive(net::use_awaitable);
        continue;
      }
      if (!feed_.gather(batch, filter_)) {
        co_await feed_.wait_for_event();  // poke() ends it early
        continue;
      }
      if (!batch.empty() && !co_await write_batch(batch)) co_return;
      if (feed_.channel_closed()) {
        end("the event channel closed");
        co_return;
      }
    }
  }

  // Writes the events of `batch`, then clears it; false when the write failed.
  net::awaitable<bool> write_batch(WriteBatch& batch) {
    writing_events_ = true;
    const auto err = co_await send_gathered(socket_, batch.pieces());
    writing_events_ = false;
    batch.clear();
    if (err) {
      end("write failed: " + *err);
      co_return false;
    }
    co_return true;
  }

  // A subscriber stuck in a write (it stopped reading) is told of its loss
  // while it happens, not only once the write completes.
  void check_lag_while_writing() {
    if (writing_events_) feed_.check_lag();
  }

  // Pings the client every half ping_timeout and ends the session when a
  // ping stays unanswered for ping_timeout, or a close handshake takes too
  // long; checks a stuck writer's lag on every tick.
  net::awaitable<void> watch() {
    const auto timeout = start_.ping_timeout;
    auto tick = kWatchdogTick;
    if (timeout.count() > 0) tick = std::clamp(timeout / 2, kMinWatchdogTick, kWatchdogTick);
    auto last_ping = Clock::now();
    net::steady_timer timer(socket_.get_executor());
    for (;;) {
      timer.expires_after(tick);
      co_await timer.async_wait(net::use_awaitable);
      check_lag_while_writing();
      const auto now = Clock::now();
      if (closing_) {
        if (now - closing_since_ >= kCloseGrace) co_return;  // the reason is recorded already
        continue;
      }
      if (timeout.count() == 0) continue;
      if (ping_outstanding_) {
        if (now - ping_sent_ >= timeout) {
          end(fmt::format("no pong for {} ms", timeout.count()));
          co_return;
        }
      } else if (now - last_ping >= timeout / 2) {
        ping_outstanding_ = true;
        ping_sent_ = last_ping = now;
        queue_ping();
      }
    }
  }

  // After a close frame went out: no more writes (FIN), then wait briefly for
  // the client to close, so that its close frame is read rather than reset.
  net::awaitable<void> finish() {
    error_code ignored;
    if (close_sent_) {
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      net::steady_timer deadline(socket_.get_executor(), kCloseGrace);
      auto waited = deadline.async_wait(net::use_awaitable);
      co_await (drain_client() || std::move(waited));
    }
    socket_.close(ignored);
  }

  net::awaitable<void> drain_client() {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), kNoThrow);
      if (ec) co_return;
    }
  }

  void log_connected() {
    const SubscribeRequest& r = start_.request;
    std::string start = "live";
    if (starts_with_replay(r, start_.log.get(), wall_clock_us())) {
      start = fmt::format("replay from cursor {}", *r.cursor);
    } else if (r.cursor && start_.log) {
      start = fmt::format("live (cursor {} is in the future)", *r.cursor);
    } else if (r.cursor) {
      start = fmt::format("live (cursor {} given; replay not available: events are not stored)",
                          *r.cursor);
    }
    DW_LOG(log::Level::kInfo, log::kTargetWebSocket, "WebSocket subscriber connected",
           {{"peer", log::Text{start_.peer}},
            {"wanted_collections", log::Str{list_for_log(r.filters.wanted_collections)}},
            {"wanted_dids", log::Str{list_for_log(r.filters.wanted_dids)}},
            {"max_message_size_bytes", r.filters.max_message_size_bytes},
            {"require_hello", r.require_hello},
            {"start", log::Str{start}}});
  }

  tcp::socket socket_;
  SessionStart start_;
  SubscriberFilter filter_;
  SubscriberFeed feed_;  // not started until the hello, when one is required
  const SubscriberFeed::BatchWrite write_ = [this](WriteBatch& batch) {
    return write_batch(batch);
  };
  bool writing_events_ = false;  // the writer is inside a write of events
  ControlFrames control_;        // for the writer, ahead of any event
  bool closing_ = false;         // a close frame is queued: nothing more after it
  bool close_sent_ = false;
  Clock::time_point closing_since_;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;
  net::experimental::channel<void(error_code)> wake_;  // wakes the writer waiting for the hello
  std::string end_reason_;
};

}  // namespace

net::awaitable<void> serve_websocket_subscriber(tcp::socket socket, SessionStart start) {
  try {
    Session session(std::move(socket), std::move(start));
    co_await session.run();
  } catch (const std::exception& e) {
    DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket subscriber gone",
           {{"reason", log::Str{e.what()}}});
  }
}

}  // namespace driftwire
