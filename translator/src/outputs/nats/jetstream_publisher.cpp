#include "outputs/nats/jetstream_publisher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"

namespace driftwire::nats {
namespace {

namespace net = boost::asio;

// How long JetStream may take to acknowledge one publish, and to answer a
// stream lookup. A publish not acknowledged in time counts as failed: the
// publisher then reads where the stream ends and goes on from there.
constexpr std::int64_t kAckWaitMs = 5000;
constexpr std::int64_t kApiWaitMs = 2000;

}  // namespace

JetStreamPublisher::JetStreamPublisher(net::any_io_executor executor,
                                       const NatsPublisherSettings& settings, OptionsPtr options,
                                       std::shared_ptr<JetStreamOutput> output)
    : executor_(executor),
      output_(std::move(output)),
      stream_(settings.stream),
      subject_prefix_(settings.subject_prefix),
      delays_{settings.retry_min_delay_ms, settings.retry_max_delay_ms},
      messages_(settings.subject_prefix),
      round_backoff_ms_(settings.retry_min_delay_ms),
      wake_keeper_(executor, 1),
      wake_reader_(executor, 1),
      conn_(executor, std::move(options), *this) {}

JetStreamPublisher::~JetStreamPublisher() { end_round(); }

void JetStreamPublisher::open_input() {
  // Frames handed over before this point are taken at the first wake.
  output_->inbox().on_push(
      [executor = executor_, this] { net::post(executor, [this] { wake(wake_reader_); }); });
  wake(wake_reader_);
}

void JetStreamPublisher::close_input() { output_->inbox().on_push(nullptr); }

void JetStreamPublisher::spawn(const std::function<void(std::exception_ptr)>& ended) {
  net::co_spawn(executor_, keep_stream(), ended);
  net::co_spawn(executor_, take_frames(), ended);
}

void JetStreamPublisher::ended() { output_->inbox().set_available(false); }

// ---- the connection's changes ----

void JetStreamPublisher::connection_up() {
  // Publishes of a lost connection may or may not have been stored.
  ledger_.require_restart();
  report_availability();
  wake(wake_keeper_);
}

void JetStreamPublisher::connection_lost() { report_availability(); }

void JetStreamPublisher::connection_closed() {
  end_round();
  conn_.drop();
  stream_ready_ = false;
  ledger_.require_restart();
  report_availability();
  wake(wake_keeper_);
}

// ---- the connection, the stream and the rounds ----

net::awaitable<void> JetStreamPublisher::keep_stream() {
  net::steady_timer timer(co_await net::this_coro::executor);
  std::uint64_t backoff_ms = delays_.min_ms;
  for (;;) {
    std::string_view message;
    std::optional<std::string> err;
    if (!conn_.open()) {
      if (auto r = conn_.connect(); !r) {
        message = "NATS connection failed";
        err = r.error();
      }
    }
    if (!err && conn_.connected() && ledger_.restart_due()) {
      // A round that stored nothing of what it published (a stream that
      // refuses our subjects, a server that keeps timing out) is not
      // repeated at once.
      if (round_published_ && !round_stored_) {
        round_published_ = false;
        co_await sleep_ms(timer, round_backoff_ms_);
        round_backoff_ms_ =
            next_backoff_ms(round_backoff_ms_, false, delays_.min_ms, delays_.max_ms);
        continue;
      }
      if (auto r = start_round(); !r) {
        message = "JetStream stream unavailable";
        err = r.error();
      }
    }
    if (err) {
      backoff_ms = co_await wait_after_failure(timer, message, *err, backoff_ms, delays_);
      continue;
    }
    backoff_ms = delays_.min_ms;
    publish_waiting();
    co_await wake_keeper_.async_receive(kNoThrow);
  }
}

// A fresh JetStream context (acknowledgements of earlier publishes no longer
// reach the ledger), the stream set up if needed, and the ledger restarted
// from where the stream ends.
Result<Ok, std::string> JetStreamPublisher::start_round() {
  end_round();
  metrics::nats_pending().set(0);

  const std::uint64_t route = open_route(executor_, this);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  // The ledger bounds what is out; the client must never stall a publish.
  jo.PublishAsync.MaxPending = static_cast<std::int64_t>(2 * output_->window());
  route_acks(jo, route);
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, conn_.get(), &jo); s != NATS_OK) {
    close_route(route);
    return Unexpected{error_text(s)};
  }
  js_.reset(js);
  round_route_ = route;
  round_published_ = round_stored_ = false;

  if (!stream_ready_) {
    if (auto r = ensure_stream(js_.get(), stream_, subject_prefix_); !r) return r;
    stream_ready_ = true;
    report_availability();
  }
  auto end = read_stream_end(js_.get(), stream_.name);
  if (!end) {
    if (end.error().stream_missing) {
      stream_ready_ = false;  // deleted under us: created again at the next attempt
      report_availability();
    }
    return Unexpected{end.error().text};
  }
  ledger_.restart(end->last_seq, end->last_id);
  const std::string last_id = msg_id_text(end->last_id);
  DW_LOG(log::Level::kInfo, log::kTargetNats, "JetStream publishing resumes",
         {{"stream", log::Str{stream_.name}},
          {"last_seq", end->last_seq},
          {"last_msg_id", log::Str{last_id}}});
  after_ledger_change();
  return Ok{};
}

void JetStreamPublisher::end_round() {
  close_route(round_route_);
  round_route_ = 0;
  js_.reset();
}

// ---- frames in, events out, acknowledgements back ----

// The frames the upstream handed to the output, all of them (the upstream
// waits when the output has no room).
net::awaitable<void> JetStreamPublisher::take_frames() {
  for (;;) {
    co_await wake_reader_.async_receive(kNoThrow);
    output_->inbox().take(taken_);
    for (const auto& f : taken_.frames) ledger_.add_frame(f.number, f.seq, taken_.events_of(f));
    taken_.clear();
    after_ledger_change();
    publish_waiting();
  }
}

// Sends every waiting event the ledger lets out.
void JetStreamPublisher::publish_waiting() {
  if (!conn_.connected() || !js_) return;
  while (auto next = ledger_.next()) {
    const PublishedEvent& pe = *next->event;
    const std::string_view json = pe.json();
    MsgPtr msg = messages_.build(pe, json, next->expected_last_seq, conn_.max_payload());
    if (!msg) {
      PublishReport::oversized(pe, json.size(), conn_.max_payload());
      ledger_.skipped();
      continue;
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kAckWaitMs;
    po.ExpectStream = stream_.name.c_str();
    natsMsg* raw = msg.release();
    const natsStatus s = js_PublishMsgAsync(js_.get(), &raw, &po);
    const MsgPtr back(raw);  // still ours when the client did not take it
    if (s == NATS_OK) {
      ledger_.published();
      round_published_ = true;
      report_.published();
    } else if (s == NATS_MAX_PAYLOAD) {
      PublishReport::oversized(pe, json.size(), conn_.max_payload());
      ledger_.skipped();
    } else {
      report_.failed(s);
      ledger_.require_restart();
      wake(wake_keeper_);
      break;
    }
  }
  after_ledger_change();
}

void JetStreamPublisher::on_acks(std::uint64_t route) {
  const std::vector<AckOutcome> acks = take_acks(route);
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
    round_backoff_ms_ = delays_.min_ms;
  }
  if (failed) metrics::nats_publish_errors().add(failed);
  if (ledger_.restart_due()) wake(wake_keeper_);
  after_ledger_change();
  publish_waiting();
}

// Tells the gate how far the stream holds the frames.
void JetStreamPublisher::after_ledger_change() {
  metrics::nats_pending().set(static_cast<std::int64_t>(ledger_.in_flight()));
  const JetStreamLedger::Mark mark = ledger_.mark();
  output_->inbox().retire(DurableMark{mark.frame, mark.seq}, ledger_.retired());
}

// The upstream may send while NATS is connected and the stream is there.
void JetStreamPublisher::report_availability() {
  output_->inbox().set_available(conn_.connected() && stream_ready_);
}

}  // namespace driftwire::nats
