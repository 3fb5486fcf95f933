// A replay joining the live stream while the log's writer is behind, with the
// real engine and the real reader: the feed waits for the writer's signal
// rather than reading the log again and again.
#include "outputs/event_log/event_log_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "outputs/event_log/event_log_output.hpp"
#include "outputs/websocket/subscriber_feed.hpp"
#include "shell/runtime.hpp"
#include "test_support.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

std::vector<PublishedEventPtr> events_at(std::int64_t first, std::int64_t last) {
  std::vector<PublishedEventPtr> out;
  for (std::int64_t t = first; t <= last; ++t) {
    Event e;
    e.did = "did:plc:reader";
    e.time_us = t;
    e.kind = EventKind::kIdentity;
    e.identity = Identity{t, "did:plc:reader", "2024-01-01T00:00:00Z", std::nullopt};
    // Event t has log position t.
    out.push_back(PublishedEvent::make(e, EventId{t, 0}, static_cast<event_log::Position>(t)));
  }
  return out;
}

TEST(EventLogReader, AReplayJoinWaitsForTheSlowWriterAndWakesOnItsWrite) {
  test::TempDir dir;
  const EventLogSettings settings{.path = dir.path() / "events", .retention = 24h};
  std::map<std::string, std::int64_t> time_of;
  const auto note = [&](const std::vector<PublishedEventPtr>& events) {
    for (const auto& e : events) time_of[std::string(e->json())] = e->time_us();
  };
  {  // Events 1 to 3 stored by an earlier run.
    auto log = EventLog::open(settings);
    ASSERT_TRUE(log);
    auto out = std::make_shared<EventLogOutput>(std::move(log).value(), 100);
    LoopThreads writer("dw-event-log", 1);
    out->start(writer.executor());
    auto stored = events_at(1, 3);
    note(stored);
    out->accept({.frame = 1, .seq = 1, .events = stored});
    for (int i = 0; i < 2000 && out->durable().frame < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(out->durable().frame, 1u);
  }
  auto log = EventLog::open(settings);
  ASSERT_TRUE(log);
  // Its writer starts only later: everything handed over meanwhile waits.
  auto positions =
      std::make_shared<LogPositions>((*log)->last_seq_at_open(), (*log)->next_position_at_open());
  auto out = std::make_shared<EventLogOutput>(std::move(log).value(), 100);
  LoopThreads blocking("dw-blocking", 1);
  auto reader = std::make_shared<EventLogReader>(out, positions, blocking.executor());
  EventSender sender = make_event_channel(16);
  SubscriberFeed feed(sender, reader, "127.0.0.1:1");
  SubscriberFilter filter;
  WriteBatch batch;
  std::vector<std::int64_t> sent;
  const SubscriberFeed::BatchWrite write = [&](WriteBatch& b) -> net::awaitable<bool> {
    const auto pieces = b.pieces();
    for (std::size_t i = 1; i < pieces.size(); i += 2)
      sent.push_back(
          time_of.at(std::string(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len)));
    b.clear();
    co_return true;
  };
  net::io_context ioc;
  const auto step = [&] {
    return net::co_spawn(ioc, feed.replay_step(batch, filter, write), net::use_future);
  };
  const auto run_step = [&] {
    auto done = step();
    ioc.restart();
    ioc.run_for(10s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    ASSERT_TRUE(done.get());
  };

  feed.start_replay(0);
  while (!feed.live()) run_step();  // 1 to 3 from the log, then the live stream opens
  EXPECT_EQ(sent, (std::vector<std::int64_t>{1, 2, 3}));

  // 4 and 5 were sent before the live stream opened; 6 is the first it
  // carries. None of them is stored yet.
  auto unseen = events_at(4, 5), seen = events_at(6, 6);
  note(unseen);
  note(seen);
  positions->advance(5, unseen.size());
  out->accept({.frame = 1, .seq = 5, .events = unseen});
  positions->advance(6, seen.size());
  out->accept({.frame = 2, .seq = 6, .events = seen});
  sender.send_all(seen);

  auto done = step();
  ioc.restart();
  const std::size_t handlers = ioc.run_for(300ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "joined with 4 and 5 missing";
  // A step that reads the log and waits: a handful of handlers, not one a
  // millisecond.
  EXPECT_LE(handlers, 10u);
  EXPECT_EQ(out->stored_end().wakes(), 0u);

  LoopThreads writer("dw-event-log", 1);
  out->start(writer.executor());
  ioc.run_for(10s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(out->stored_end().wakes(), 1u);
  EXPECT_GE(out->stored_end().value(), 7u);

  for (int i = 0; i < 10 && feed.replaying(); ++i) run_step();
  ASSERT_FALSE(feed.replaying());
  while (feed.gather(batch, filter)) {
    auto wrote = net::co_spawn(ioc, write(batch), net::use_future);
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(wrote.get());
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace driftwire
