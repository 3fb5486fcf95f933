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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <vector>

#include "base/error_report.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "driftwire/wire/ws_client_reader.hpp"
#include "driftwire/wire/ws_frame.hpp"
#include "outputs/websocket/options_update.hpp"
#include "upstream/frame_handler.hpp"

namespace driftwire {

bool starts_with_replay(const SubscribeRequest& request, const EventLogReader* log,
                        std::int64_t now_us) {
  return log && request.cursor && *request.cursor <= now_us;
}

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// Text messages from a client above this size close the connection.
constexpr std::size_t kMaxClientMessageBytes = 10'000'000;
// One gathered write carries at most this much; the bound keeps a stalled
// subscriber's held events small.
constexpr std::size_t kMaxBatchEvents = 256;
constexpr std::size_t kMaxBatchBytes = std::size_t{1} << 20;
// How long a close handshake may take before the connection is dropped.
constexpr std::chrono::seconds kCloseGrace{5};
constexpr std::chrono::milliseconds kWatchdogTick{1000};
constexpr std::chrono::milliseconds kMinWatchdogTick{10};
// While joining the live stream, how long to wait for the log writer to store
// events the live stream has passed on already.
constexpr std::chrono::milliseconds kJoinPoll{1};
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

// The data frames of one gathered write: each event's header and its shared
// JSON bytes, which the held events keep alive until the write is done.
class Batch {
 public:
  Batch() {
    events_.reserve(kMaxBatchEvents);
    headers_.resize(kMaxBatchEvents);  // never reallocated: buffers_ points into it
    buffers_.reserve(2 * kMaxBatchEvents);
  }

  void clear() {
    events_.clear();
    buffers_.clear();
    bytes_ = 0;
    count_ = 0;
  }
  // `event` keeps `json` alive until the write is done; without one the
  // caller does.
  void add(SharedEvent event, std::string_view json) {
    std::array<std::uint8_t, ws::kMaxHeaderBytes>& header = headers_[count_++];
    const std::size_t n = ws::encode_frame_header(header, ws::Opcode::kText, true, json.size(), std::nullopt);
    buffers_.emplace_back(header.data(), n);
    buffers_.emplace_back(json.data(), json.size());
    bytes_ += n + json.size();
    if (event) events_.push_back(std::move(event));
  }
  bool full() const { return count_ == kMaxBatchEvents || bytes_ >= kMaxBatchBytes; }
  bool empty() const { return count_ == 0; }
  // A view, so that the write does not copy the list.
  std::span<const net::const_buffer> buffers() const { return buffers_; }

 private:
  std::vector<SharedEvent> events_;
  std::vector<std::array<std::uint8_t, ws::kMaxHeaderBytes>> headers_;
  std::vector<net::const_buffer> buffers_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
};

// Where a replaying subscriber stands in the log.
struct Replay {
  std::int64_t cursor = 0;
  event_log::Position next = 0;  // the next position to send; 0 until found from the cursor
  std::shared_ptr<LogChunk> chunk = std::make_shared<LogChunk>();
  std::shared_ptr<EventLogReader::ReadAhead> ahead = std::make_shared<EventLogReader::ReadAhead>();
};

// The control frames waiting for the writer, in the order they go out.
struct ControlFrames {
  std::optional<std::string> pong;   // the payload of the latest ping
  bool ping = false;
  std::optional<std::string> close;  // the close frame's payload; nothing may follow it

  bool empty() const { return !pong && !ping && !close; }

  // The frames, ready to write; leaves this empty.
  std::string take() {
    std::string out;
    if (pong) ws::append_unmasked_frame(out, ws::Opcode::kPong, *pong);
    if (ping) ws::append_unmasked_frame(out, ws::Opcode::kPing, {});
    if (close) ws::append_unmasked_frame(out, ws::Opcode::kClose, *close);
    *this = ControlFrames{};
    return out;
  }
};

class Session {
 public:
  Session(tcp::socket socket, SessionStart start)
      : socket_(std::move(socket)),
        start_(std::move(start)),
        filter_(start_.request.filters),
        wake_(socket_.get_executor(), 1) {
    if (start_.events) {
      events_.emplace(std::move(*start_.events));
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

  void poke() { wake_.try_send(error_code{}); }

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
                    item.code == 0 ? std::string("the client closed the connection")
                                   : fmt::format("the client closed the connection ({})",
                                                 item.code));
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
    if (!events_ && !replay_) {  // the hello: events flow from now on
      open_events();
      poke();
    }
  }

  // A replay from the log when asked for and possible; the live stream otherwise.
  void open_events() {
    if (starts_with_replay(start_.request, start_.log.get(), wall_clock_us())) {
      replay_.emplace(Replay{.cursor = *start_.request.cursor});
    } else {
      events_.emplace(start_.sender.subscribe());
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
          co_await socket_.async_read_some(net::buffer(room.data(), room.size()), kUseTuple);
      if (ec) {
        if (closing_) break;  // the writer still owes the close frame
        end(ec == net::error::eof ? std::string("the client went away without a close frame")
                                  : "read failed: " + io_error_text(ec));
        co_return;
      }
      reader.commit(n);
    }
    net::steady_timer idle(socket_.get_executor(), Clock::time_point::max());
    co_await idle.async_wait(kUseTuple);  // until the writer or the watchdog ends the session
  }

  net::awaitable<void> write_events() {
    Batch batch;
    for (;;) {
      if (!control_.empty()) {
        const bool has_close = control_.close.has_value();
        const std::string frames = control_.take();
        auto [ec, n] = co_await net::async_write(socket_, net::buffer(frames), kUseTuple);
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
      if (replay_) {
        if (!co_await replay_step(batch)) co_return;
        continue;
      }
      if (!events_) {  // waiting for the hello
        co_await wake_.async_receive(net::use_awaitable);
        continue;
      }
      if (!gather(batch)) {
        co_await (wait_for_event() || wake_.async_receive(net::use_awaitable));
        continue;
      }
      if (!batch.empty() && !co_await write_batch(batch)) co_return;
      if (channel_closed_) {
        end("the event channel closed");
        co_return;
      }
    }
  }

  // Waits for the next event; what it receives is kept in pending_, so that
  // it is not lost when the wake-up wins the race.
  net::awaitable<void> wait_for_event() { pending_ = co_await events_->recv(); }

  // The event kept in pending_, else the next one waiting (kEmpty: none).
  Received next_received() {
    if (!pending_) return events_->try_recv();
    Received item = std::move(*pending_);
    pending_.reset();
    return item;
  }

  // Fills `batch` from the events waiting now; false when there were none.
  bool gather(Batch& batch) {
    bool any = false;
    while (!batch.full() && !channel_closed_) {
      Received item = next_received();
      if (item.kind == Received::Kind::kEmpty) break;
      any = true;
      take(std::move(item), batch);
    }
    return any;
  }

  void take(Received item, Batch& batch) {
    switch (item.kind) {
      case Received::Kind::kEvent: {
        const PublishedEvent& published = *item.event;
        // Replayed already: stored and sent from the log before the join.
        const std::uint64_t position = published.log_position();
        if (position != 0 && position < replayed_end_) return;
        if (!filter_.wants(published.event())) return;
        const std::string_view json = published.json();
        if (json.empty()) {
          if (const auto& err = published.frame().serialize_error)
            DW_LOG(log::Level::kError, log::kTargetWebSocket, "event serialize failed",
                   {{"err", log::Text{*err}}});
          return;
        }
        if (!filter_.fits(json.size())) return;
        batch.add(std::move(item.event), json);
        return;
      }
      case Received::Kind::kLagged:
        count_lag(item.missed);
        return;
      case Received::Kind::kClosed:
        channel_closed_ = true;
        return;
      case Received::Kind::kEmpty:
        return;
    }
  }

  // One step of a replay: the start found from the cursor, or one chunk of
  // the log sent, or (at the end of the log) an attempt to join the live
  // stream. False when the session must end.
  net::awaitable<bool> replay_step(Batch& batch) {
    Replay& r = *replay_;
    EventLogReader& log = *start_.log;
    if (r.next == 0) {  // positions count from 1
      r.next = co_await log.start_of(r.cursor);
      co_return true;
    }
    // The live stream is opened once a read reaches the end of the log.
    if (events_ && join_live(r.next)) {
      replayed_end_ = r.next;
      replay_.reset();
      co_return true;
    }
    co_await log.read(r.next, r.chunk, r.ahead);
    const LogChunk& chunk = *r.chunk;
    if (chunk.damaged && !damage_reported_) {
      damage_reported_ = true;
      DW_LOG(log::Level::kWarn, log::kTargetWebSocket, "event log record damaged; skipped",
             {{"peer", log::Text{start_.peer}}});
    }
    // Retention deleted what this subscriber had not read yet.
    if (!chunk.entries.empty() && chunk.entries.front().position > r.next)
      count_lag(chunk.entries.front().position - r.next);
    for (const LogChunk::Entry& e : chunk.entries) {
      if (!filter_.wants(e.kind, chunk.did(e), chunk.collection(e))) continue;
      const std::string_view json = chunk.json(e);
      if (!filter_.fits(json.size())) continue;
      batch.add(nullptr, json);
      if (batch.full() && !co_await write_batch(batch)) co_return false;
    }
    if (!batch.empty() && !co_await write_batch(batch)) co_return false;
    r.next = chunk.end;
    if (!chunk.full) {
      if (!events_) {
        // From here on the live stream holds whatever the log does not.
        events_.emplace(start_.sender.subscribe());
      } else if (chunk.entries.empty()) {
        net::steady_timer pause(socket_.get_executor(), kJoinPoll);
        co_await pause.async_wait(kUseTuple);
      }
    }
    co_return true;
  }

  // True when the live stream continues exactly where the replay stands
  // (`next`): its first event not sent from the log is at `next`, or the
  // log has been handed nothing beyond it. Leaves that event in pending_.
  bool join_live(event_log::Position next) {
    const event_log::Position assigned = start_.log->assigned_end();
    for (;;) {
      Received item = next_received();
      switch (item.kind) {
        case Received::Kind::kEvent: {
          const std::uint64_t position = item.event->log_position();
          // Sent from the log already, or a frame the log held before (the
          // relay sending it again): neither is news to this subscriber.
          if (position == 0 || position < next) continue;
          pending_ = std::move(item);
          return position == next;  // beyond `next`: the log has more to send first
        }
        case Received::Kind::kLagged:
          continue;  // what the live stream lost, the log holds
        case Received::Kind::kClosed:
          pending_ = std::move(item);
          return true;
        case Received::Kind::kEmpty:
          return assigned <= next;
      }
    }
  }

  // Writes the events of `batch`, then clears it; false when the write failed.
  net::awaitable<bool> write_batch(Batch& batch) {
    writing_events_ = true;
    auto [ec, n] = co_await net::async_write(socket_, batch.buffers(), kUseTuple);
    writing_events_ = false;
    batch.clear();
    if (ec) {
      end("write failed: " + io_error_text(ec));
      co_return false;
    }
    co_return true;
  }

  void count_lag(std::uint64_t missed) {
    metrics::events_dropped(metrics::DropReason::kWebsocketLag).add(missed);
    DW_LOG(log::Level::kWarn, log::kTargetWebSocket, "WebSocket subscriber lagged",
           {{"peer", log::Text{start_.peer}}, {"lag", missed}});
  }

  // A subscriber stuck in a write (it stopped reading) is told of its loss
  // while it happens, not only once the write completes.
  void check_lag_while_writing() {
    if (!writing_events_ || !events_ || replay_) return;
    if (Received r = events_->try_take_lag(); r.kind == Received::Kind::kLagged)
      count_lag(r.missed);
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
      auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), kUseTuple);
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
  std::optional<EventReceiver> events_;  // absent until the hello, or while replaying
  std::optional<Received> pending_;
  std::optional<Replay> replay_;  // while events come from the log
  event_log::Position replayed_end_ = 0;  // live events before this were replayed
  bool damage_reported_ = false;
  bool channel_closed_ = false;
  bool writing_events_ = false;  // the writer is inside a write of events
  ControlFrames control_;  // for the writer, ahead of any event
  bool closing_ = false;  // a close frame is queued: nothing more after it
  bool close_sent_ = false;
  Clock::time_point closing_since_;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;
  net::experimental::channel<void(error_code)> wake_;  // the writer's wake-up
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
