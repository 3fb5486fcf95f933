// The NATS publisher against a real nats-server, fed through the event
// channel as the service feeds it: subjects and headers, wildcards, events
// too large for the server, lag while NATS is away, and JetStream holding
// every event once and in order across restarts and outages.
#include "outputs/nats/nats_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/metrics.hpp"
#include "channel/cursor_gate.hpp"
#include "cursor_writing.hpp"
#include "driftwire/core/decode.hpp"
#include "nats_test_server.hpp"
#include "outputs/nats/nats_subject.hpp"
#include "test_captures.hpp"
#include "upstream/cursor_flusher.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using test::NatsClient;
using test::NatsMessage;
using test::NatsServer;

struct IdEvent {
  Event event;
  EventId id;
};

// Every event of a capture, with its id, stamped with one receipt time.
std::vector<IdEvent> capture_events(std::string_view name) {
  std::vector<IdEvent> out;
  for (const auto& m : test::capture_messages(name)) {
    auto frame = decode_frame(m, 1'700'000'000'000'000);
    if (!frame || !frame->seq) continue;
    for (std::uint32_t i = 0; i < frame->events.size(); ++i)
      out.push_back({std::move(frame->events[i]), {*frame->seq, i}});
  }
  return out;
}

std::string msg_id(EventId id) {
  std::string out;
  nats::append_msg_id(out, id);
  return out;
}

std::string subject_of(const Event& e, std::string_view prefix = "dw") {
  std::string out;
  nats::append_subject(out, prefix, e.kind, e.commit ? e.commit->collection : std::string());
  return out;
}

NatsPublisherSettings settings_for(const std::string& url) {
  NatsPublisherSettings s;
  s.client.servers = *nats::parse_server_list(url);
  s.client.name = "publisher-test";
  s.client.reconnect_wait_ms = 50;
  s.subject_prefix = "dw";
  s.stream.name = "DW";
  s.retry_min_delay_ms = 50;
  s.retry_max_delay_ms = 200;
  return s;
}

// A publisher task on an io_context of its own, as the service runs it.
class RunningPublisher {
 public:
  // Core NATS, reading `events`.
  RunningPublisher(NatsPublisherSettings settings, EventReceiver events) {
    spawn(run_nats_publisher(std::move(settings), std::move(events)));
  }
  // JetStream, taking the frames handed to `output`.
  RunningPublisher(NatsPublisherSettings settings, std::shared_ptr<JetStreamOutput> output) {
    spawn(run_jetstream_publisher(std::move(settings), std::move(output)));
  }
  ~RunningPublisher() {
    ioc_.stop();
    thread_.join();
  }

  bool done() const { return done_; }

 private:
  void spawn(net::awaitable<TaskResult> task) {
    net::co_spawn(ioc_, run(std::move(task)), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  net::awaitable<void> run(net::awaitable<TaskResult> task) {
    co_await std::move(task);
    done_ = true;
  }

  net::io_context ioc_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(NatsPublisher, SubjectsWildcardsAndTheInvalidCollection) {
  NatsServer server;
  NatsClient client(server.url());
  natsSubscription* all = client.subscribe("dw.>");
  natsSubscription* feed = client.subscribe("dw.commit.app.bsky.feed.>");
  natsSubscription* invalid = client.subscribe("dw.commit._invalid");

  EventSender tx = make_event_channel(1 << 14);
  RunningPublisher publisher(settings_for(server.url()), tx.subscribe());
  ASSERT_TRUE(eventually([] { return metrics::nats_connected().value() == 1; }));

  std::vector<IdEvent> events = capture_events("varied.bin");
  Event bad;
  bad.kind = EventKind::kCommit;
  bad.commit.emplace();
  bad.commit->collection = "app.bsky.feed.*";  // would be a wildcard as tokens
  events.push_back({bad, {1'000'000, 0}});
  for (const IdEvent& e : events) tx.send(e.event, e.id);

  std::size_t feed_count = 0;
  for (const IdEvent& e : events) {
    auto got = NatsClient::next(all);
    ASSERT_TRUE(got) << "event " << msg_id(e.id) << " missing";
    EXPECT_EQ(got->subject, subject_of(e.event));
    EXPECT_EQ(got->msg_id, msg_id(e.id));
    EXPECT_EQ(got->data, to_json(e.event));
    if (got->subject.starts_with("dw.commit.app.bsky.feed.")) {
      ++feed_count;
      auto in_group = NatsClient::next(feed);
      ASSERT_TRUE(in_group);
      EXPECT_EQ(in_group->msg_id, got->msg_id);
    }
  }
  EXPECT_GT(feed_count, 0u);
  EXPECT_FALSE(NatsClient::next(feed, std::chrono::milliseconds(200)));
  auto got_bad = NatsClient::next(invalid);
  ASSERT_TRUE(got_bad);
  EXPECT_EQ(got_bad->msg_id, "1000000:0");
  EXPECT_FALSE(NatsClient::next(invalid, std::chrono::milliseconds(200)));
}

// An event with a record of about `bytes` bytes of JSON text.
IdEvent sized_event(std::size_t bytes, std::int64_t seq) {
  Event e;
  e.did = "did:plc:x";
  e.kind = EventKind::kCommit;
  e.commit.emplace();
  e.commit->collection = "app.bsky.feed.post";
  e.commit->rkey = "r";
  e.commit->cid = "c";
  e.commit->record = "\"" + std::string(bytes, 'x') + "\"";
  return {e, {seq, 0}};
}

TEST(NatsPublisher, EventsAboveMaxPayloadAreSkippedAndCounted) {
  NatsServer server({}, "max_payload: 4096\n");
  for (const bool jetstream : {false, true}) {
    SCOPED_TRACE(jetstream ? "jetstream" : "core");
    NatsClient client(server.url());
    natsSubscription* all = client.subscribe("dw.>");
    EventSender tx = make_event_channel(64);
    CursorGate gate;
    auto output = std::make_shared<JetStreamOutput>(16);
    gate.add(output);
    std::optional<RunningPublisher> publisher;
    if (jetstream) {
      publisher.emplace(settings_for(server.url()), output);
      ASSERT_TRUE(eventually([&] { return gate.has_room(); }));
    } else {
      publisher.emplace(settings_for(server.url()), tx.subscribe());
      ASSERT_TRUE(eventually([] { return metrics::nats_connected().value() == 1; }));
    }

    auto& oversized = metrics::events_dropped(metrics::DropReason::kNatsOversized);
    const auto before = oversized.value();
    // The data alone fits in the first two; the header block tips the third over.
    const std::size_t room = 4096 - to_json(sized_event(0, 0).event).size();
    const std::int64_t base = jetstream ? 200 : 100;
    const std::size_t sizes[] = {10, room - 100, room, 100'000, 20};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const IdEvent e = sized_event(sizes[i], base + static_cast<std::int64_t>(i));
      if (jetstream) {
        const std::vector<PublishedEventPtr> one = {PublishedEvent::make(e.event, e.id)};
        gate.accept(e.id.seq, one);
      } else {
        tx.send(e.event, e.id);
      }
    }
    for (const std::int64_t seq : {base, base + 1, base + 4}) {
      auto got = NatsClient::next(all);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->msg_id, std::to_string(seq) + ":0");
    }
    EXPECT_FALSE(NatsClient::next(all, std::chrono::milliseconds(200)));
    EXPECT_EQ(oversized.value() - before, 2u);
    // JetStream counts them as held: the cursor may pass them.
    if (jetstream) {
      EXPECT_TRUE(eventually([&] { return gate.cursor(base + 4) == base + 4; }));
    }
  }
}

TEST(NatsPublisher, CoreNatsLagsWhileNatsIsAwayAndStartsAnywayWithout) {
  const std::uint16_t port = test::free_port();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  EventSender tx = make_event_channel(8);
  auto& lag = metrics::events_dropped(metrics::DropReason::kNatsLag);
  const auto lag_before = lag.value();
  RunningPublisher publisher(settings_for(url), tx.subscribe());
  const std::vector<IdEvent> events = capture_events("varied.bin");
  for (std::size_t i = 0; i < 50; ++i) tx.send(events[i].event, events[i].id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(publisher.done());  // NATS away is no reason to stop

  NatsServer server({}, {}, port);
  NatsClient client(server.url());
  natsSubscription* all = client.subscribe("dw.>");
  // The 8 events the channel still held go out once NATS is there (some
  // perhaps before the subscription above).
  ASSERT_TRUE(eventually([&] { return lag.value() - lag_before == 42; }))
      << lag.value() - lag_before;
  ASSERT_TRUE(eventually([] { return metrics::nats_published().value() >= 8; }));
  while (NatsClient::next(all, std::chrono::milliseconds(300))) {
  }
  for (std::size_t i = 50; i < 58; ++i) tx.send(events[i].event, events[i].id);
  for (std::size_t i = 50; i < 58; ++i) {
    auto got = NatsClient::next(all);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg_id, msg_id(events[i].id));
  }
  EXPECT_EQ(lag.value() - lag_before, 42u);
}

// The stream's messages as (msg id, data), for comparing with what was sent.
std::vector<std::pair<std::string, std::string>> stored(NatsClient& client) {
  std::vector<std::pair<std::string, std::string>> out;
  for (NatsMessage& m : client.read_stream("DW")) out.emplace_back(m.msg_id, std::move(m.data));
  return out;
}

struct Frame {
  std::int64_t seq;
  std::vector<PublishedEventPtr> events;
};

// The frames of a capture as the upstream hands them to the gate.
std::vector<Frame> capture_frames(std::string_view name) {
  std::vector<Frame> out;
  for (const auto& m : test::capture_messages(name)) {
    auto frame = decode_frame(m, 1'700'000'000'000'000);
    if (!frame || !frame->seq) continue;
    Frame f{*frame->seq, {}};
    for (std::uint32_t i = 0; i < frame->events.size(); ++i)
      f.events.push_back(PublishedEvent::make(std::move(frame->events[i]), EventId{f.seq, i}));
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> expected(const std::vector<Frame>& frames) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Frame& f : frames)
    for (const PublishedEventPtr& e : f.events)
      out.emplace_back(msg_id(*e->id()), std::string(e->json()));
  return out;
}

// What the upstream does with each frame when JetStream is on: waits while
// the gate has no room, hands the frame over, and writes the cursor file as
// far as the gate allows.
class Upstream {
 public:
  Upstream(CursorGate& gate, std::string cursor_path)
      : gate_(gate),
        cursor_(std::move(cursor_path)),
        flusher_(cursor_.writer(), 0, CursorFlusher::Clock::now(), &gate) {}

  bool hand_over(const Frame& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!eventually([&] { return gate_.has_room(); }, limit)) return false;
    gate_.accept(f.seq, f.events);
    flusher_.record(f.seq);
    flusher_.periodic_flush(CursorFlusher::Clock::now());
    return true;
  }
  void final_flush() {
    flusher_.final_flush();
    cursor_.settle();
  }

 private:
  CursorGate& gate_;
  test::CursorWriting cursor_;
  CursorFlusher flusher_;
};

std::optional<std::int64_t> read_cursor_file(const std::filesystem::path& path) {
  auto c = read_cursor(path.string());
  return c ? *c : std::nullopt;
}

TEST(JetStreamPublisher, EveryEventOnceInOrderAcrossAPublisherRestart) {
  NatsServer server;
  test::TempDir dir;
  const auto cursor_path = dir.path() / "cursor";
  const std::vector<Frame> frames = capture_frames("varied.bin");
  ASSERT_GT(frames.size(), 200u);
  auto settings = settings_for(server.url());
  settings.stream.max_age_hours = 2;
  settings.stream.max_bytes = 1 << 30;
  settings.stream.duplicate_window_secs = 60;

  {
    CursorGate gate;
    auto output = std::make_shared<JetStreamOutput>(64);  // far less than the capture
    gate.add(output);
    RunningPublisher publisher(settings, output);
    Upstream upstream(gate, cursor_path.string());
    for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(upstream.hand_over(frames[i])) << i;
    ASSERT_TRUE(eventually([&] { return output->durable().frame == 150; }));
    upstream.final_flush();
    EXPECT_EQ(read_cursor_file(cursor_path), frames[149].seq);
  }
  {
    // Restarted from an older cursor, the relay sends frames again.
    CursorGate gate;
    auto output = std::make_shared<JetStreamOutput>(64);
    gate.add(output);
    RunningPublisher publisher(settings, output);
    Upstream upstream(gate, cursor_path.string());
    const std::size_t from = 100;
    for (std::size_t i = from; i < frames.size(); ++i) ASSERT_TRUE(upstream.hand_over(frames[i]));
    ASSERT_TRUE(eventually([&] { return output->durable().frame == frames.size() - from; }));
    EXPECT_EQ(output->durable().seq, frames.back().seq);
  }
  NatsClient client(server.url());
  EXPECT_EQ(stored(client), expected(frames));

  // The stream was created with the settings given.
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, client.get(), nullptr);
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, js, "DW", nullptr, nullptr), NATS_OK);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_STREQ(si->Config->Subjects[0], "dw.>");
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->Config->MaxAge, 2 * 3600 * std::int64_t{1'000'000'000});
  EXPECT_EQ(si->Config->MaxBytes, 1 << 30);
  EXPECT_EQ(si->Config->Replicas, 1);
  EXPECT_EQ(si->Config->Duplicates, 60 * std::int64_t{1'000'000'000});
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
}

// The stream holds a prefix of the events in order, so the cursor file is
// safe when the stream holds at least every event of the frames up to it.
TEST(JetStreamPublisher, NatsServerStoppedMidStreamWithTheCursorNeverAhead) {
  NatsServer server;
  test::TempDir dir;
  const auto cursor_path = dir.path() / "cursor";
  const std::vector<Frame> frames = capture_frames("varied.bin");
  std::map<std::int64_t, std::uint64_t> events_through;  // seq -> events of frames up to it
  std::uint64_t total = 0;
  for (const Frame& f : frames) events_through[f.seq] = total += f.events.size();

  CursorGate gate;
  auto output = std::make_shared<JetStreamOutput>(64);
  gate.add(output);
  RunningPublisher publisher(settings_for(server.url()), output);

  std::atomic<std::size_t> handed{0};
  std::thread upstream_thread([&] {
    Upstream upstream(gate, cursor_path.string());
    for (const Frame& f : frames) {
      if (!upstream.hand_over(f, std::chrono::seconds(60))) return;
      ++handed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    eventually([&] { return output->durable().frame == frames.size(); }, std::chrono::seconds(60));
    upstream.final_flush();
  });

  NatsClient client(server.url());
  const auto check_cursor = [&] {
    const auto cursor = read_cursor_file(cursor_path);
    if (!cursor) return;
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, client.get(), nullptr);
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, "DW", nullptr, nullptr) == NATS_OK) {
      EXPECT_GE(si->State.Msgs, events_through[*cursor]) << "cursor " << *cursor;
      jsStreamInfo_Destroy(si);
    }
    jsCtx_Destroy(js);
  };
  ASSERT_TRUE(eventually([&] { return handed.load() > 60; }));
  check_cursor();
  server.stop();
  const std::size_t at_stop = handed.load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The upstream waited: nothing more was handed over than the window allows.
  EXPECT_LE(handed.load() - at_stop, 64u);
  server.start();
  while (handed.load() < frames.size()) {
    check_cursor();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (publisher.done()) break;
  }
  upstream_thread.join();
  EXPECT_FALSE(publisher.done());
  EXPECT_EQ(read_cursor_file(cursor_path), frames.back().seq);
  EXPECT_EQ(stored(client), expected(frames));
}

TEST(JetStreamPublisher, AStreamThatRefusesOurSubjectsIsRetriedWithBackoff) {
  NatsServer server;
  NatsClient client(server.url());
  {
    // An existing stream is used as it is, even one that does not take "dw.>".
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, client.get(), nullptr);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = "DW";
    const char* subjects[] = {"other.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
  }
  CursorGate gate;
  auto output = std::make_shared<JetStreamOutput>(16);
  gate.add(output);
  RunningPublisher publisher(settings_for(server.url()), output);  // backoff 50 to 200 ms
  ASSERT_TRUE(eventually([&] { return gate.has_room(); }));
  const std::vector<Frame> frames = capture_frames("varied.bin");
  gate.accept(frames[0].seq, frames[0].events);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Each attempt fails; they come no faster than the backoff allows.
  const auto attempts = metrics::nats_publish_errors().value();
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 20u * frames[0].events.size());
  EXPECT_EQ(output->durable().frame, 0u);
  EXPECT_FALSE(publisher.done());
}

}  // namespace
}  // namespace driftwire
