// The NATS publisher: a thread of its own with a one-thread io_context, on
// which two coroutines share every piece of state without locks: one keeps
// the connection (and, with JetStream, the stream and the place in it), the
// other takes events in (from the channel, or the frames the upstream hands
// to the JetStream output) and publishes them. The client's callbacks arrive
// on the client's threads and are posted over.
#include "outputs/nats/nats_publisher.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "outputs/nats/jetstream_ledger.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "outputs/nats/nats_subject.hpp"
#include "base/backoff.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using Latch = net::experimental::channel<void(boost::system::error_code)>;
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// How long JetStream may take to acknowledge one publish, and to answer a
// stream lookup. A publish not acknowledged in time counts as failed: the
// publisher then reads where the stream ends and goes on from there.
constexpr std::int64_t kAckWaitMs = 5000;
constexpr std::int64_t kApiWaitMs = 2000;
// Events taken from the channel in one go before publishing them.
constexpr std::size_t kReadBatch = 256;

constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
constexpr const char* kExpectedSeqHeader = "Nats-Expected-Last-Sequence";

class Publisher;

// One JetStream acknowledgement, or its failure, as the client reported it.
struct AckOutcome {
  std::uint64_t expected_last_seq = 0;
  bool stored = false;
  std::string error;
};

// ---- routing the client's callbacks -----------------------------------------

// The client calls back on threads of its own, and may still do so while the
// connection or context that asked for it is being destroyed. Callbacks
// therefore carry a route number instead of a pointer; once a route is
// closed, nothing reaches its publisher.
class Routes {
 public:
  std::uint64_t open(net::any_io_executor executor, Publisher* target) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_++;
    routes_.emplace(id, Route{std::move(executor), target, {}});
    return id;
  }

  void close(std::uint64_t id) {
    std::lock_guard lock(mu_);
    routes_.erase(id);
  }

  // Runs f(publisher) on the publisher's thread, unless the route is closed.
  template <class F>
  void post(std::uint64_t id, F&& f) {
    std::lock_guard lock(mu_);
    const auto it = routes_.find(id);
    if (it == routes_.end()) return;
    net::post(it->second.executor,
              [target = it->second.target, f = std::forward<F>(f)]() mutable { f(*target); });
  }

  // Queues an acknowledgement for the route's publisher. Only the first of a
  // batch posts a wake-up; the publisher then takes the whole batch.
  void deliver_ack(std::uint64_t id, AckOutcome ack);

  // The acknowledgements queued for the route (none once it is closed).
  std::vector<AckOutcome> take_acks(std::uint64_t id) {
    std::vector<AckOutcome> out;
    std::lock_guard lock(mu_);
    if (const auto it = routes_.find(id); it != routes_.end()) out.swap(it->second.acks);
    return out;
  }

 private:
  struct Route {
    net::any_io_executor executor;
    Publisher* target;
    std::vector<AckOutcome> acks;
  };
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, Route> routes_;
};

// Never destroyed: a client thread may call back while the process exits.
Routes& routes() {
  static Routes* const instance = new Routes;
  return *instance;
}

void* to_closure(std::uint64_t route) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(route));
}
std::uint64_t from_closure(void* closure) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(closure));
}

struct JsDeleter {
  void operator()(jsCtx* js) const noexcept { jsCtx_Destroy(js); }
};
using JsPtr = std::unique_ptr<jsCtx, JsDeleter>;

// The size of the header block the client sends: "NATS/1.0\r\n", each
// "Key: Value\r\n", and an empty line.
std::size_t header_bytes(std::string_view msg_id, std::string_view expected) {
  std::size_t n = 10 + 2;
  if (!msg_id.empty()) n += std::strlen(kMsgIdHeader) + 2 + msg_id.size() + 2;
  if (!expected.empty()) n += std::strlen(kExpectedSeqHeader) + 2 + expected.size() + 2;
  return n;
}

std::string id_text(const std::optional<EventId>& id) {
  std::string out;
  if (id) nats::append_msg_id(out, *id);
  return out;
}

// ---- the publisher -------------------------------------------------------

class Publisher {
 public:
  // Core NATS: events from the channel. JetStream: frames from `output`.
  Publisher(NatsPublisherSettings settings, nats::OptionsPtr options,
            std::optional<EventReceiver> events, std::shared_ptr<JetStreamOutput> output)
      : s_(std::move(settings)),
        output_(std::move(output)),
        jetstream_(output_ != nullptr),
        options_(std::move(options)),
        round_backoff_ms_(s_.retry_min_delay_ms) {
    ioc_.emplace(1);
    wake_maintenance_.emplace(ioc_->get_executor(), 1);
    wake_reader_.emplace(ioc_->get_executor(), 1);
    receiver_ = std::move(events);
  }

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  ~Publisher() {
    if (output_) output_->on_accept(nullptr);
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    routes().close(conn_route_);
    routes().close(round_route_);
    // The receiver's wake-up names this io_context: it goes first.
    receiver_.reset();
    js_.reset();
    conn_.reset();
    wake_reader_.reset();
    wake_maintenance_.reset();
    ioc_.reset();  // destroys the suspended coroutines
  }

  // Starts the thread. `on_end` is called once, from it, if the publisher ends.
  void start(std::function<void(std::string)> on_end) {
    on_end_ = std::move(on_end);
    if (output_) {
      // Frames handed over before this point are taken at the first wake.
      output_->on_accept([executor = ioc_->get_executor(), this] {
        net::post(executor, [this] { wake(*wake_reader_); });
      });
      wake(*wake_reader_);
    }
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "dw-nats");  // for top -H and profilers
      net::co_spawn(*ioc_, maintain(), [this](std::exception_ptr e) { ended(e); });
      if (jetstream_) {
        net::co_spawn(*ioc_, take_frames(), [this](std::exception_ptr e) { ended(e); });
      } else {
        net::co_spawn(*ioc_, read_events(), [this](std::exception_ptr e) { ended(e); });
      }
      ioc_->run();
    });
  }

  // ---- the client's callbacks, on the publisher's thread ----

  void on_disconnected(std::uint64_t route) {
    if (route != conn_route_ || !connected_) return;
    set_connected(false);
    const std::string err = nats::connection_error_text(conn_.get());
    if (err.empty()) {
      DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS connection lost");
    } else {
      DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS connection lost",
             {{"err", log::Text{err}}});
    }
  }

  void on_reconnected(std::uint64_t route) {
    if (route != conn_route_) return;
    max_payload_ = natsConnection_GetMaxPayload(conn_.get());
    const std::string url = connected_url();
    DW_LOG(log::Level::kInfo, log::kTargetNats, "NATS reconnected", {{"url", log::Str{url}}});
    // Publishes of the lost connection may or may not have been stored.
    if (jetstream_) ledger_.require_restart();
    set_connected(true);
  }

  void on_closed(std::uint64_t route) {
    if (route != conn_route_) return;
    const std::string err = nats::connection_error_text(conn_.get());
    DW_LOG(log::Level::kError, log::kTargetNats, "NATS connection closed",
           {{"err", log::Text{err}}});
    drop_connection();
    wake(*wake_maintenance_);
  }

  void on_async_error(std::uint64_t route, std::string err) {
    if (route != conn_route_) return;
    metrics::nats_publish_errors().add();
    DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS error", {{"err", log::Text{err}}});
  }

  void take_acks(std::uint64_t route) {
    const std::vector<AckOutcome> acks = routes().take_acks(route);
    if (route != round_route_) return;  // from before a restart
    std::uint64_t stored = 0, failed = 0;
    for (const AckOutcome& ack : acks) {
      if (ack.stored) {
        ++stored;
        ledger_.stored(ack.expected_last_seq);
        continue;
      }
      ++failed;
      if (!ledger_.restart_due()) {
        DW_LOG(log::Level::kWarn, log::kTargetNats, "JetStream publish failed",
               {{"err", log::Text{ack.error}}});
      }
      ledger_.failed(ack.expected_last_seq);
    }
    metrics::nats_acknowledged().add(stored);
    if (stored) {
      round_stored_ = true;
      round_backoff_ms_ = s_.retry_min_delay_ms;
    }
    if (failed) metrics::nats_publish_errors().add(failed);
    if (ledger_.restart_due()) wake(*wake_maintenance_);
    after_ledger_change();
    publish_waiting();
  }

 private:
  // ---- connection, stream and restarts ----

  net::awaitable<void> maintain() {
    net::steady_timer timer(co_await net::this_coro::executor);
    std::uint64_t backoff_ms = s_.retry_min_delay_ms;
    for (;;) {
      std::string_view message;
      std::optional<std::string> err;
      if (!conn_) {
        if (auto r = connect(); !r) {
          message = "NATS connection failed";
          err = r.error();
        }
      }
      if (!err && jetstream_ && connected_ && ledger_.restart_due()) {
        // A round that stored nothing of what it published (a stream that
        // refuses our subjects, a server that keeps timing out) is not
        // repeated at once.
        if (round_published_ && !round_stored_) {
          round_published_ = false;
          co_await sleep(timer, round_backoff_ms_);
          round_backoff_ms_ = next_backoff_ms(round_backoff_ms_, false, s_.retry_min_delay_ms,
                                              s_.retry_max_delay_ms);
          continue;
        }
        if (auto r = start_round(); !r) {
          message = "JetStream stream unavailable";
          err = r.error();
        }
      }
      if (err) {
        DW_LOG(log::Level::kError, log::kTargetNats, message,
               {{"err", log::Text{*err}}, {"backoff_ms", backoff_ms}});
        co_await sleep(timer, backoff_ms);
        backoff_ms =
            next_backoff_ms(backoff_ms, false, s_.retry_min_delay_ms, s_.retry_max_delay_ms);
        continue;
      }
      backoff_ms = s_.retry_min_delay_ms;
      publish_waiting();
      co_await wake_maintenance_->async_receive(kNoThrow);
    }
  }

  // Waits of any length, in steps the clock can represent.
  static net::awaitable<void> sleep(net::steady_timer& timer, std::uint64_t ms) {
    constexpr std::uint64_t kMaxStepMs = std::uint64_t{1} << 40;
    for (std::uint64_t left = ms; left > 0;) {
      const std::uint64_t step = std::min(left, kMaxStepMs);
      timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
      co_await timer.async_wait(kNoThrow);
      left -= step;
    }
  }

  Result<Ok, std::string> connect() {
    const std::uint64_t route = routes().open(ioc_->get_executor(), this);
    void* closure = to_closure(route);
    natsOptions* o = options_.get();
    natsOptions_SetDisconnectedCB(o, &disconnected_cb, closure);
    natsOptions_SetReconnectedCB(o, &reconnected_cb, closure);
    natsOptions_SetClosedCB(o, &closed_cb, closure);
    natsOptions_SetErrorHandler(o, &error_cb, closure);
    natsConnection* nc = nullptr;
    const natsStatus s = natsConnection_Connect(&nc, o);
    if (s != NATS_OK) {
      routes().close(route);
      return Unexpected{nats::error_text(s)};
    }
    conn_.reset(nc);
    conn_route_ = route;
    max_payload_ = natsConnection_GetMaxPayload(nc);
    const std::string url = connected_url();
    DW_LOG(log::Level::kInfo, log::kTargetNats, "NATS connected", {{"url", log::Str{url}}});
    if (jetstream_) ledger_.require_restart();
    set_connected(true);
    return Ok{};
  }

  void drop_connection() {
    routes().close(round_route_);
    routes().close(conn_route_);
    round_route_ = conn_route_ = 0;
    js_.reset();
    conn_.reset();
    stream_ready_ = false;
    ledger_.require_restart();
    set_connected(false);
  }

  // A fresh JetStream context (acknowledgements of earlier publishes no
  // longer reach the ledger), the stream set up if needed, and the ledger
  // restarted from where the stream ends.
  Result<Ok, std::string> start_round() {
    routes().close(round_route_);
    round_route_ = 0;
    js_.reset();
    metrics::nats_pending().set(0);

    const std::uint64_t route = routes().open(ioc_->get_executor(), this);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kApiWaitMs;
    // The ledger bounds what is out; the client must never stall a publish.
    jo.PublishAsync.MaxPending = static_cast<std::int64_t>(2 * ledger_window());
    jo.PublishAsync.AckHandler = &ack_cb;
    jo.PublishAsync.AckHandlerClosure = to_closure(route);
    jsCtx* js = nullptr;
    if (natsStatus s = natsConnection_JetStream(&js, conn_.get(), &jo); s != NATS_OK) {
      routes().close(route);
      return Unexpected{nats::error_text(s)};
    }
    js_.reset(js);
    round_route_ = route;
    round_published_ = round_stored_ = false;

    if (!stream_ready_) {
      if (auto r = ensure_stream(); !r) return r;
      stream_ready_ = true;
      report_availability();
    }
    auto end = stream_end();
    if (!end) return Unexpected{std::move(end).error()};
    ledger_.restart(end->last_seq, end->last_id);
    const std::string last_id = id_text(end->last_id);
    DW_LOG(log::Level::kInfo, log::kTargetNats, "JetStream publishing resumes",
           {{"stream", log::Str{s_.stream.name}},
            {"last_seq", end->last_seq},
            {"last_msg_id", log::Str{last_id}}});
    after_ledger_change();
    return Ok{};
  }

  Result<Ok, std::string> ensure_stream() {
    const char* name = s_.stream.name.c_str();
    jsStreamInfo* si = nullptr;
    jsErrCode je{};
    natsStatus s = js_GetStreamInfo(&si, js_.get(), name, nullptr, &je);
    bool created = false;
    if (s != NATS_OK) {
      if (je != JSStreamNotFoundErr)
        return Unexpected{"cannot look up stream " + s_.stream.name + ": " + nats::error_text(s)};
      const std::string subjects = s_.subject_prefix + ".>";
      const char* subject_list[] = {subjects.c_str()};
      jsStreamConfig cfg;
      jsStreamConfig_Init(&cfg);
      cfg.Name = name;
      cfg.Subjects = subject_list;
      cfg.SubjectsLen = 1;
      cfg.Storage = js_FileStorage;
      cfg.Retention = js_LimitsPolicy;
      cfg.Discard = js_DiscardOld;
      constexpr std::int64_t kNanosPerSec = 1'000'000'000;
      cfg.MaxAge = static_cast<std::int64_t>(s_.stream.max_age_hours) * 3600 * kNanosPerSec;
      cfg.MaxBytes = s_.stream.max_bytes == 0 ? -1 : static_cast<std::int64_t>(s_.stream.max_bytes);
      cfg.Replicas = static_cast<std::int64_t>(s_.stream.replicas);
      cfg.Duplicates = static_cast<std::int64_t>(s_.stream.duplicate_window_secs) * kNanosPerSec;
      s = js_AddStream(&si, js_.get(), &cfg, nullptr, &je);
      if (s != NATS_OK)
        return Unexpected{"cannot create stream " + s_.stream.name + ": " + nats::error_text(s)};
      created = true;
    }
    jsStreamInfo_Destroy(si);
    DW_LOG(log::Level::kInfo, log::kTargetNats, "JetStream stream ready",
           {{"stream", log::Str{s_.stream.name}}, {"created", created}});
    return Ok{};
  }

  struct StreamEnd {
    std::uint64_t last_seq = 0;
    std::optional<EventId> last_id;
  };

  // The stream's last sequence, and the id of its last message when that is
  // one of ours (a message removed by the stream's limits has none).
  Result<StreamEnd, std::string> stream_end() {
    const char* name = s_.stream.name.c_str();
    jsStreamInfo* si = nullptr;
    jsErrCode je{};
    natsStatus s = js_GetStreamInfo(&si, js_.get(), name, nullptr, &je);
    if (s != NATS_OK) {
      if (je == JSStreamNotFoundErr) {
        stream_ready_ = false;  // deleted under us: created again at the next attempt
        report_availability();
      }
      return Unexpected{"cannot read stream " + s_.stream.name + ": " + nats::error_text(s)};
    }
    StreamEnd end;
    end.last_seq = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    if (end.last_seq == 0) return end;
    natsMsg* raw = nullptr;
    s = js_GetMsg(&raw, js_.get(), name, end.last_seq, nullptr, &je);
    nats::MsgPtr msg(raw);
    if (s != NATS_OK) {
      if (je == JSNoMessageFoundErr) return end;
      return Unexpected{"cannot read the last message of " + s_.stream.name + ": " +
                        nats::error_text(s)};
    }
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg.get(), kMsgIdHeader, &value) == NATS_OK && value)
      end.last_id = nats::parse_msg_id(value);
    return end;
  }

  // ---- events ----

  // Core NATS: events from the channel, taken only while connected, so that
  // an absent NATS shows as lag.
  net::awaitable<void> read_events() {
    for (;;) {
      while (!connected_) co_await wake_reader_->async_receive(kNoThrow);
      Received item = co_await receiver_->recv();
      if (!take(std::move(item))) co_return;
      for (std::size_t n = 1; n < kReadBatch && connected_; ++n) {
        item = receiver_->try_recv();
        if (item.kind == Received::Kind::kEmpty) break;
        if (!take(std::move(item))) co_return;
      }
    }
  }

  // False when the channel is closed.
  bool take(Received item) {
    switch (item.kind) {
      case Received::Kind::kEvent:
        publish_core(*item.event);
        return true;
      case Received::Kind::kLagged:
        metrics::events_dropped(metrics::DropReason::kNatsLag).add(item.missed);
        DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS publisher lagged",
               {{"lag", item.missed}});
        return true;
      case Received::Kind::kClosed:
      case Received::Kind::kEmpty:
        break;
    }
    return false;
  }

  // JetStream: the frames the upstream handed to the output, all of them
  // (the upstream waits when the output has no room).
  net::awaitable<void> take_frames() {
    for (;;) {
      co_await wake_reader_->async_receive(kNoThrow);
      for (JetStreamOutput::Frame& f : output_->take())
        ledger_.add_frame(f.number, f.seq, f.events);
      after_ledger_change();
      publish_waiting();
    }
  }

  // The event's JSON, or nothing when it cannot be published (logged and
  // counted here).
  std::optional<std::string_view> publishable_json(const PublishedEvent& pe) {
    // An event too large for an IPC frame still has its JSON; max_payload
    // alone decides whether NATS takes it.
    const PublishedEvent::Frame& frame = pe.frame();
    if (frame.serialize_error) {
      DW_LOG(log::Level::kError, log::kTargetNats, "event serialize failed",
             {{"err", log::Text{*frame.serialize_error}}});
      return std::nullopt;
    }
    return pe.json();
  }

  void oversized(const PublishedEvent& pe, std::size_t bytes) {
    metrics::events_dropped(metrics::DropReason::kNatsOversized).add();
    const std::string id = id_text(pe.id());
    DW_LOG(log::Level::kWarn, log::kTargetNats, "event too large for NATS",
           {{"msg_id", log::Str{id}},
            {"bytes", static_cast<std::uint64_t>(bytes)},
            {"max_payload", max_payload_}});
  }

  // The message for `pe` with its subject and headers; nullptr (logged and
  // counted) when it exceeds the server's max_payload.
  nats::MsgPtr make_message(const PublishedEvent& pe, std::string_view json,
                            std::optional<std::uint64_t> expected_last_seq) {
    msg_id_.clear();
    if (pe.id()) nats::append_msg_id(msg_id_, *pe.id());
    expected_.clear();
    if (expected_last_seq) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, *expected_last_seq);
      expected_.assign(buf, r.ptr);
    }
    const std::size_t size = json.size() + header_bytes(msg_id_, expected_);
    if (max_payload_ > 0 && size > static_cast<std::uint64_t>(max_payload_)) {
      oversized(pe, json.size());
      return nullptr;
    }
    subject_.clear();
    nats::append_subject(subject_, s_.subject_prefix, pe.event());
    natsMsg* raw = nullptr;
    if (natsMsg_Create(&raw, subject_.c_str(), nullptr, json.data(),
                       static_cast<int>(json.size())) != NATS_OK)
      throw std::bad_alloc();
    nats::MsgPtr msg(raw);
    if (!msg_id_.empty()) natsMsgHeader_Set(raw, kMsgIdHeader, msg_id_.c_str());
    if (!expected_.empty()) natsMsgHeader_Set(raw, kExpectedSeqHeader, expected_.c_str());
    return msg;
  }

  void publish_core(const PublishedEvent& pe) {
    const auto json = publishable_json(pe);
    if (!json) return;
    nats::MsgPtr msg = make_message(pe, *json, std::nullopt);
    if (!msg) return;
    const natsStatus s = natsConnection_PublishMsg(conn_.get(), msg.get());
    if (s == NATS_OK) {
      metrics::nats_published().add();
      publish_failing_ = false;
    } else if (s == NATS_MAX_PAYLOAD) {
      oversized(pe, json->size());
    } else {
      publish_failed(s);
    }
  }

  void publish_failed(natsStatus s) {
    metrics::nats_publish_errors().add();
    if (publish_failing_) return;  // one line per run of failures
    publish_failing_ = true;
    const std::string err = nats::error_text(s);
    DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS publish failed", {{"err", log::Text{err}}});
  }

  // JetStream: sends every waiting event the ledger lets out.
  void publish_waiting() {
    if (!jetstream_ || !connected_ || !js_) return;
    while (auto next = ledger_.next()) {
      const PublishedEvent& pe = *next->event;
      const auto json = publishable_json(pe);
      nats::MsgPtr msg;
      if (json) msg = make_message(pe, *json, next->expected_last_seq);
      if (!msg) {
        ledger_.skipped();
        continue;
      }
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = kAckWaitMs;
      po.ExpectStream = s_.stream.name.c_str();
      natsMsg* raw = msg.release();
      const natsStatus s = js_PublishMsgAsync(js_.get(), &raw, &po);
      nats::MsgPtr back(raw);  // still ours when the client did not take it
      if (s == NATS_OK) {
        ledger_.published();
        round_published_ = true;
        metrics::nats_published().add();
        publish_failing_ = false;
      } else if (s == NATS_MAX_PAYLOAD) {
        oversized(pe, json->size());
        ledger_.skipped();
      } else {
        publish_failed(s);
        ledger_.require_restart();
        wake(*wake_maintenance_);
        break;
      }
    }
    after_ledger_change();
  }

  // Tells the gate how far the stream holds the frames.
  void after_ledger_change() {
    if (!jetstream_) return;
    metrics::nats_pending().set(static_cast<std::int64_t>(ledger_.in_flight()));
    const JetStreamLedger::Mark mark = ledger_.mark();
    output_->report(DurableMark{mark.frame, mark.seq}, ledger_.retired());
  }

  // The upstream may send while NATS is connected and, with JetStream, the
  // stream is there.
  void report_availability() {
    if (output_) output_->set_available(connected_ && stream_ready_);
  }

  void set_connected(bool connected) {
    connected_ = connected;
    metrics::nats_connected().set(connected ? 1 : 0);
    report_availability();
    if (connected) {
      if (!jetstream_) wake(*wake_reader_);
      wake(*wake_maintenance_);
    }
  }

  std::string connected_url() const {
    char buf[512] = {};
    if (natsConnection_GetConnectedUrl(conn_.get(), buf, sizeof buf) != NATS_OK) return {};
    return nats::redact_urls(buf);
  }

  std::size_t ledger_window() const { return output_ ? output_->window() : kJetStreamWindow; }

  static void wake(Latch& latch) { latch.try_send(boost::system::error_code{}); }

  void end_with(std::string why) {
    if (ended_) return;
    ended_ = true;
    if (output_) output_->set_available(false);
    if (on_end_) on_end_(std::move(why));
  }

  void ended(const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      end_with(std::string("NATS publisher failed: ") + x.what());
    } catch (...) {
      end_with("NATS publisher failed");
    }
  }

  // ---- the C callbacks ----

  static void disconnected_cb(natsConnection*, void* closure) {
    const std::uint64_t route = from_closure(closure);
    routes().post(route, [route](Publisher& p) { p.on_disconnected(route); });
  }
  static void reconnected_cb(natsConnection*, void* closure) {
    const std::uint64_t route = from_closure(closure);
    routes().post(route, [route](Publisher& p) { p.on_reconnected(route); });
  }
  static void closed_cb(natsConnection*, void* closure) {
    const std::uint64_t route = from_closure(closure);
    routes().post(route, [route](Publisher& p) { p.on_closed(route); });
  }
  static void error_cb(natsConnection* nc, natsSubscription*, natsStatus, void* closure) {
    const std::uint64_t route = from_closure(closure);
    std::string err = nats::connection_error_text(nc);
    routes().post(route, [route, err = std::move(err)](Publisher& p) mutable {
      p.on_async_error(route, std::move(err));
    });
  }
  // Reads what the outcome needs off the message, which is ours to destroy.
  static void ack_cb(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    AckOutcome ack;
    const char* expected = nullptr;
    const bool known =
        natsMsgHeader_Get(msg, kExpectedSeqHeader, &expected) == NATS_OK && expected &&
        std::from_chars(expected, expected + std::strlen(expected), ack.expected_last_seq).ec ==
            std::errc{};
    natsMsg_Destroy(msg);
    if (!known) return;
    ack.stored = pa != nullptr;
    if (!ack.stored && pae) {
      ack.error = pae->ErrText && *pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
    }
    routes().deliver_ack(from_closure(closure), std::move(ack));
  }

  NatsPublisherSettings s_;
  std::shared_ptr<JetStreamOutput> output_;
  const bool jetstream_;
  nats::OptionsPtr options_;
  JetStreamLedger ledger_;
  std::optional<net::io_context> ioc_;
  std::optional<Latch> wake_maintenance_;
  std::optional<Latch> wake_reader_;
  std::optional<EventReceiver> receiver_;
  nats::ConnectionPtr conn_;
  JsPtr js_;
  std::uint64_t conn_route_ = 0;
  std::uint64_t round_route_ = 0;
  bool connected_ = false;
  bool stream_ready_ = false;
  bool publish_failing_ = false;
  // Whether the current JetStream round published anything, and whether
  // any of it was stored.
  bool round_published_ = false;
  bool round_stored_ = false;
  std::uint64_t round_backoff_ms_;
  bool ended_ = false;
  std::int64_t max_payload_ = 0;
  std::string subject_;
  std::string msg_id_;
  std::string expected_;
  std::function<void(std::string)> on_end_;
  std::thread thread_;
};

void Routes::deliver_ack(std::uint64_t id, AckOutcome ack) {
  std::lock_guard lock(mu_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return;
  Route& route = it->second;
  route.acks.push_back(std::move(ack));
  if (route.acks.size() == 1)
    net::post(route.executor, [target = route.target, id] { target->take_acks(id); });
}

net::awaitable<TaskResult> run_publisher(NatsPublisherSettings settings,
                                         std::optional<EventReceiver> events,
                                         std::shared_ptr<JetStreamOutput> output) {
  auto options = nats::make_options(settings.client);
  if (!options) co_return Unexpected{Error{options.error(), {}}};
  std::string servers;
  for (const std::string& url : settings.client.servers.urls)
    servers += (servers.empty() ? "" : ",") + nats::redact_urls(url);
  DW_LOG(log::Level::kInfo, log::kTargetNats, "NATS publisher starting",
         {{"servers", log::Str{servers}},
          {"auth", log::Str{nats::describe(settings.client.auth.kind)}},
          {"jetstream", output != nullptr},
          {"subject_prefix", log::Str{settings.subject_prefix}}});

  net::experimental::concurrent_channel<void(boost::system::error_code, std::string)> ended(
      co_await net::this_coro::executor, 1);
  auto publisher = std::make_unique<Publisher>(std::move(settings), std::move(*options),
                                               std::move(events), std::move(output));
  publisher->start([&ended](std::string why) { ended.try_send(boost::system::error_code{}, why); });
  auto [ec, why] = co_await ended.async_receive(kNoThrow);
  co_return Unexpected{Error{ec ? ec.message() : why, {}}};
}

}  // namespace

net::awaitable<TaskResult> run_nats_publisher(NatsPublisherSettings settings,
                                              EventReceiver events) {
  return run_publisher(std::move(settings), std::move(events), nullptr);
}

net::awaitable<TaskResult> run_jetstream_publisher(NatsPublisherSettings settings,
                                                   std::shared_ptr<JetStreamOutput> output) {
  return run_publisher(std::move(settings), std::nullopt, std::move(output));
}

}  // namespace driftwire
