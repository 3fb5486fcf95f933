// The NATS publisher against a real nats-server, fed through the event
// channel as the service feeds it: subjects and headers, wildcards, events
// too large for the server, lag while NATS is away, and JetStream holding
// every event once and in order across restarts and outages.
#include "nats_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "driftwire/core/decode.hpp"
#include "metrics.hpp"
#include "nats_subject.hpp"
#include "nats_test_server.hpp"
#include "test_captures.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using testing::NatsClient;
using testing::NatsMessage;
using testing::NatsServer;

struct IdEvent {
  Event event;
  EventId id;
};

// Every event of a capture, with its id, stamped with one receipt time.
std::vector<IdEvent> capture_events(std::string_view name) {
  std::vector<IdEvent> out;
  for (const auto& m : test::capture_messages(name)) {
    // The fixed receipt time makes to_json give the same text on every load, so data from NATS can
    // be compared byte for byte. Messages that do not decode or carry no sequence number are left
    // out, as there is no id to match them by.
    auto frame = decode_frame(m, 1'700'000'000'000'000);
    if (!frame || !frame->seq) continue;
    // The index is the event's place in its frame: the third event of frame 7 gets the id 7:2.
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
  nats::append_subject(out, prefix, e);
  return out;
}

// The short waits keep the outage tests quick. The url has to be one that parse_server_list
// accepts; prefix and stream name match the dw.> subscriptions and the DW stream that the tests
// read.
NatsPublisherSettings settings_for(const std::string& url, bool jetstream) {
  NatsPublisherSettings s;
  s.client.servers = *nats::parse_server_list(url);
  s.client.name = "publisher-test";
  s.client.reconnect_wait_ms = 50;
  s.subject_prefix = "dw";
  s.jetstream = jetstream;
  s.stream.name = "DW";
  s.retry_min_delay_ms = 50;
  s.retry_max_delay_ms = 200;
  return s;
}

// The publisher task on an io_context of its own, as the service runs it.
class RunningPublisher {
 public:
  RunningPublisher(NatsPublisherSettings settings, EventReceiver events,
                   std::shared_ptr<JetStreamProgress> progress = nullptr) {
    // The task is spawned before the thread starts, since run() returns at once on an io_context
    // without work. When the publisher ends, that work is gone and the thread finishes too.
    net::co_spawn(ioc_, run(std::move(settings), std::move(events), std::move(progress)),
                  net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RunningPublisher() {
    // A publisher that is still waiting keeps run() going, so join() would hang without the stop.
    ioc_.stop();
    thread_.join();
  }

  bool done() const { return done_; }
  std::string ended() const { return done_ ? ended_ : std::string(); }

 private:
  net::awaitable<void> run(NatsPublisherSettings settings, EventReceiver events,
                           std::shared_ptr<JetStreamProgress> progress) {
    TaskResult r =
        co_await run_nats_publisher(std::move(settings), std::move(events), std::move(progress));
    // ended_ is written before done_ is set, and ended() reads it after seeing done_ true; the
    // atomic flag thus orders access to the plain string between the two threads.
    if (!r) ended_ = r.error().message;
    done_ = true;
  }

  net::io_context ioc_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string ended_;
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
  // Core NATS keeps nothing for late subscribers, so the subscriptions exist before the publisher
  // does.
  natsSubscription* all = client.subscribe("dw.>");
  natsSubscription* feed = client.subscribe("dw.commit.app.bsky.feed.>");
  natsSubscription* invalid = client.subscribe("dw.commit._invalid");

  // Room for 16384 events: the whole capture is sent in one burst below, and none may be lost to
  // lag.
  EventSender tx = make_event_channel(1 << 14);
  RunningPublisher publisher(settings_for(server.url(), false), tx.subscribe());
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
    // Reading one message per sent event, in the order of sending, checks order as well as
    // content. The feed subscription is read in step with this one, so both must deliver the same
    // ids.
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
  // Nothing more may arrive here: the event with the collection app.bsky.feed.* must have gone to
  // dw.commit._invalid and not into the feed group.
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
  // The record is JSON text already, hence the quotes; x needs no escaping, so each one adds
  // exactly one byte to the event's JSON.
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
    auto progress = jetstream ? std::make_shared<JetStreamProgress>(16) : nullptr;
    RunningPublisher publisher(settings_for(server.url(), jetstream), tx.subscribe(), progress);
    // With JetStream a connection is not enough: the test also waits until the progress admits a
    // first event.
    ASSERT_TRUE(eventually([&] {
      return metrics::nats_connected().value() == 1 && (!progress || progress->admits(0));
    }));

    auto& oversized = metrics::events_dropped(metrics::DropReason::kNatsOversized);
    // The counter lives on across both passes, so the test looks at the difference and not at the
    // total.
    const auto before = oversized.value();
    // The data alone fits in the first two; the header block tips the third over.
    const std::size_t room = 4096 - to_json(sized_event(0, 0).event).size();
    const std::int64_t base = jetstream ? 200 : 100;
    // room is what an empty record leaves of 4096 bytes. A record of room - 100 makes 3996 bytes
    // of data and leaves 100 for the headers; room makes exactly 4096 and leaves none; 100'000 is
    // too large by itself. The small last one shows that publishing goes on after a skip.
    const std::size_t sizes[] = {10, room - 100, room, 100'000, 20};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const IdEvent e = sized_event(sizes[i], base + static_cast<std::int64_t>(i));
      tx.send(e.event, e.id);
    }
    for (const std::int64_t seq : {base, base + 1, base + 4}) {
      auto got = NatsClient::next(all);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->msg_id, std::to_string(seq) + ":0");
    }
    EXPECT_FALSE(NatsClient::next(all, std::chrono::milliseconds(200)));
    EXPECT_EQ(oversized.value() - before, 2u);
    // JetStream counts them as handled: nothing is left to wait for.
    if (progress) {
      EXPECT_TRUE(eventually([&] { return progress->handled() == 5; }));
    }
  }
}

TEST(NatsPublisher, CoreNatsLagsWhileNatsIsAwayAndStartsAnywayWithout) {
  const std::uint16_t port = testing::free_port();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  // While NATS is away the channel keeps the newest 8 of the 50 events sent, and the other 42 are
  // the lag expected below.
  EventSender tx = make_event_channel(8);
  auto& lag = metrics::events_dropped(metrics::DropReason::kNatsLag);
  const auto lag_before = lag.value();
  RunningPublisher publisher(settings_for(url, false), tx.subscribe());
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
  // Drains what is left of the first batch until 300 ms pass in silence, so that the next message
  // read is event 50.
  while (NatsClient::next(all, std::chrono::milliseconds(300))) {
  }
  // Eight more events fit the channel even if none is read in between, so the lag must stay at 42.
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

std::vector<std::pair<std::string, std::string>> expected(const std::vector<IdEvent>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const IdEvent& e : events) out.emplace_back(msg_id(e.id), to_json(e.event));
  return out;
}

TEST(JetStreamPublisher, EveryEventOnceInOrderAcrossAPublisherRestart) {
  NatsServer server;
  const std::vector<IdEvent> events = capture_events("varied.bin");
  ASSERT_GT(events.size(), 300u);
  auto settings = settings_for(server.url(), true);
  settings.stream.max_age_hours = 2;
  settings.stream.max_bytes = 1 << 30;
  settings.stream.duplicate_window_secs = 60;

  {
    EventSender tx = make_event_channel(1 << 12);
    auto progress = std::make_shared<JetStreamProgress>(64);  // smaller than the capture
    RunningPublisher publisher(settings, tx.subscribe(), progress);
    // The upstream's side: never more than the window unhandled.
    for (std::size_t i = 0; i < 250; ++i) {
      // i events have gone to this publisher so far. Waiting for leave before each send keeps the
      // unhandled ones within the window of 64, so the channel of 4096 cannot overflow.
      ASSERT_TRUE(progress->wait_admits(i, std::chrono::seconds(20))) << i;
      tx.send(events[i].event, events[i].id);
    }
    ASSERT_TRUE(eventually([&] { return progress->handled() == 250; }));
    // More events of the last frame might still come, so the frame before it is the newest known
    // to be complete: with the last event from frame 11, held_seq() is 10.
    EXPECT_EQ(progress->held_seq(), events[249].id.seq - 1);
  }
  {
    // Restarted from an older cursor, the relay sends frames again.
    EventSender tx = make_event_channel(1 << 12);
    // A new progress counts from zero, which is why this run asks for i - from and not for i.
    auto progress = std::make_shared<JetStreamProgress>(64);
    RunningPublisher publisher(settings, tx.subscribe(), progress);
    // Events 150 to 249 are in the stream already. They count as handled without a second copy, so
    // handled() reaches events.size() - 150 while the stream holds each event once.
    const std::size_t from = 150;
    for (std::size_t i = from; i < events.size(); ++i) {
      ASSERT_TRUE(progress->wait_admits(i - from, std::chrono::seconds(20))) << i;
      tx.send(events[i].event, events[i].id);
    }
    ASSERT_TRUE(eventually([&] { return progress->handled() == events.size() - from; }));
  }
  NatsClient client(server.url());
  EXPECT_EQ(stored(client), expected(events));

  // The stream was created with the settings given.
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, client.get(), nullptr);
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, js, "DW", nullptr, nullptr), NATS_OK);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_STREQ(si->Config->Subjects[0], "dw.>");
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  // JetStream gives durations in nanoseconds: 2 hours are 7'200'000'000'000, and the duplicate
  // window of 60 s below is 60'000'000'000.
  EXPECT_EQ(si->Config->MaxAge, 2 * 3600 * std::int64_t{1'000'000'000});
  EXPECT_EQ(si->Config->MaxBytes, 1 << 30);
  EXPECT_EQ(si->Config->Replicas, 1);
  EXPECT_EQ(si->Config->Duplicates, 60 * std::int64_t{1'000'000'000});
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
}

TEST(JetStreamPublisher, NatsServerStoppedMidStream) {
  NatsServer server;
  const std::vector<IdEvent> events = capture_events("varied.bin");
  EventSender tx = make_event_channel(1 << 12);
  auto progress = std::make_shared<JetStreamProgress>(256);
  RunningPublisher publisher(settings_for(server.url(), true), tx.subscribe(), progress);

  // The upstream: one event every millisecond, waiting while JetStream does not admit more.
  std::atomic<std::size_t> sent{0};
  std::thread upstream([&] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      while (!progress->wait_admits(i, std::chrono::milliseconds(100))) {
      }
      tx.send(events[i].event, events[i].id);
      sent = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(eventually([&] { return sent.load() > 200; }));
  server.stop();
  // With the server gone nothing is acknowledged, so sending halts 256 past the handled count,
  // which is itself no higher than the number sent. The extra 1 in the bound is for an event
  // already sent but not yet counted in `sent` when at_stop is read.
  const std::size_t at_stop = sent.load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Waiting: at most a window's worth went into the channel meanwhile.
  EXPECT_LE(sent.load() - at_stop, 256u + 1);
  server.start();
  upstream.join();
  ASSERT_TRUE(eventually([&] { return progress->handled() == events.size(); }, std::chrono::seconds(60)))
      << progress->handled() << " of " << events.size();
  EXPECT_FALSE(publisher.done()) << publisher.ended();

  NatsClient client(server.url());
  EXPECT_EQ(stored(client), expected(events));
}

TEST(JetStreamPublisher, EventsLostInTheChannelEndThePublisher) {
  NatsServer server;
  const std::vector<IdEvent> events = capture_events("varied.bin");
  EventSender tx = make_event_channel(4);
  auto progress = std::make_shared<JetStreamProgress>(4);
  RunningPublisher publisher(settings_for(server.url(), true), tx.subscribe(), progress);
  // An upstream that does not wait overruns the channel.
  for (std::size_t i = 0; i < 200 && !publisher.done(); ++i) tx.send(events[i].event, events[i].id);
  // Core NATS counts lost events and carries on. Here a gap ends the task, since the stream has to
  // hold every event, and the error says that events were missed.
  ASSERT_TRUE(eventually([&] { return publisher.done(); }));
  EXPECT_THAT(publisher.ended(), ::testing::HasSubstr("missed"));
  // After the end nothing more is admitted, so an upstream that asks first does not go on feeding
  // a publisher that is gone.
  EXPECT_FALSE(progress->admits(0));
}

}  // namespace
}  // namespace driftwire
