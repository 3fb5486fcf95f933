#include "channel/event_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace driftwire {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

Event numbered(std::int64_t n) {
  Event e;
  e.did = "did:plc:test";
  e.time_us = n;
  e.kind = EventKind::kIdentity;
  e.identity = Identity{n, "did:plc:test", "2024-01-01T00:00:00Z", std::nullopt};
  return e;
}

// A commit whose record is `record_bytes` of JSON text.
Event with_record(std::int64_t n, std::size_t record_bytes) {
  Event e;
  e.did = "did:plc:test";
  e.time_us = n;
  e.kind = EventKind::kCommit;
  e.commit = Commit{"rev",
                    Operation::kCreate,
                    "app.bsky.feed.post",
                    "k",
                    "cid",
                    "\"" + std::string(record_bytes - 2, 'x') + "\""};
  return e;
}

std::vector<std::int64_t> drain(EventReceiver& rx, std::uint64_t* missed = nullptr) {
  std::vector<std::int64_t> got;
  for (;;) {
    Received r = rx.try_recv();
    if (r.kind == Received::Kind::kEvent) {
      got.push_back(r.event->time_us());
    } else if (r.kind == Received::Kind::kLagged) {
      EXPECT_NE(missed, nullptr) << "unexpected lag";
      if (missed) *missed += r.missed;
    } else {
      return got;
    }
  }
}

TEST(EventChannel, CapacityRoundsUpToAPowerOfTwo) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {3, 4}, {1000, 1024}, {10000, 16384}, {16384, 16384}};
  for (auto [asked, held] : cases) EXPECT_EQ(make_event_channel(asked).capacity(), held) << asked;
  EXPECT_THROW(make_event_channel(std::size_t{1} << 62), std::length_error);
}

TEST(EventChannel, ReceiverSeesOnlyLaterEventsInOrder) {
  EventSender tx = make_event_channel(16);
  tx.send(numbered(0));  // no receiver: dropped
  EventReceiver a = tx.subscribe();
  tx.send(numbered(1));
  tx.send(numbered(2));
  EventReceiver b = tx.subscribe();
  tx.send(numbered(3));
  EXPECT_EQ(drain(a), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(drain(b), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(EventChannel, LaggedReceiverIsToldHowManyItMissedThenGetsOldestHeld) {
  EventSender tx = make_event_channel(4);
  EventReceiver rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(numbered(i));
  Received r = rx.try_recv();
  ASSERT_EQ(r.kind, Received::Kind::kLagged);
  EXPECT_EQ(r.missed, 6u);
  EXPECT_EQ(drain(rx), (std::vector<std::int64_t>{6, 7, 8, 9}));
  // Falling behind again reports only the new loss.
  for (int i = 10; i < 17; ++i) tx.send(numbered(i));
  std::uint64_t missed = 0;
  EXPECT_EQ(drain(rx, &missed), (std::vector<std::int64_t>{13, 14, 15, 16}));
  EXPECT_EQ(missed, 3u);
}

TEST(EventChannel, TakingTheLagAloneLeavesTheEventsInPlace) {
  EventSender tx = make_event_channel(4);
  EventReceiver rx = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(numbered(i));
  EXPECT_EQ(rx.try_take_lag().kind, Received::Kind::kEmpty);  // behind, but nothing lost
  for (int i = 3; i < 9; ++i) tx.send(numbered(i));
  Received r = rx.try_take_lag();
  ASSERT_EQ(r.kind, Received::Kind::kLagged);
  EXPECT_EQ(r.missed, 5u);
  EXPECT_EQ(rx.try_take_lag().kind, Received::Kind::kEmpty);
  EXPECT_EQ(drain(rx), (std::vector<std::int64_t>{5, 6, 7, 8}));
}

TEST(EventChannel, ClosesAfterLastSenderOnceDrained) {
  EventSender tx = make_event_channel(8);
  EventReceiver rx = tx.subscribe();
  {
    EventSender copy = tx;
    copy.send(numbered(1));
  }
  EXPECT_EQ(rx.try_recv().kind, Received::Kind::kEvent);
  EXPECT_EQ(rx.try_recv().kind, Received::Kind::kEmpty);  // a sender is still alive
  tx.send(numbered(2));
  { EventSender gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().kind, Received::Kind::kEvent);
  EXPECT_EQ(rx.try_recv().kind, Received::Kind::kClosed);
}

// A reader that waits for events and for work of its own: the wait takes
// nothing, ends when an event is there, when the reader interrupts it, and
// when the channel closes.
TEST(EventChannel, WaitReadyEndsOnAnEventAnInterruptOrTheClose) {
  // The loop outlives the receiver, whose wait lives on the loop's services.
  net::io_context ioc;
  std::optional<EventSender> tx = make_event_channel(8);
  EventReceiver rx = tx->subscribe();
  std::vector<Received::Kind> seen;  // what was there after each wait
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        for (;;) {
          co_await rx.wait_ready();
          seen.push_back(rx.try_recv().kind);
          if (seen.back() == Received::Kind::kClosed) co_return;
        }
      },
      net::detached);
  using K = Received::Kind;
  ioc.poll();
  EXPECT_TRUE(seen.empty()) << "nothing was there to wait for";
  tx->send(numbered(1));
  ioc.poll();
  EXPECT_EQ(seen, (std::vector<K>{K::kEvent}));
  rx.interrupt();
  ioc.poll();
  EXPECT_EQ(seen, (std::vector<K>{K::kEvent, K::kEmpty}));
  tx.reset();
  ioc.poll();
  EXPECT_EQ(seen, (std::vector<K>{K::kEvent, K::kEmpty, K::kClosed}));
}

TEST(EventChannel, EventIsBuiltOnceAndShared) {
  EventSender tx = make_event_channel(8);
  EventReceiver a = tx.subscribe();
  EventReceiver b = tx.subscribe();
  tx.send(numbered(42));
  const Received ra = a.try_recv();
  const Received rb = b.try_recv();
  ASSERT_EQ(ra.event, rb.event);  // one copy for every receiver
  EXPECT_EQ(ra.event->json(), to_json(numbered(42)));
  EXPECT_EQ(ra.number, rb.number);  // the same place in send order for both
  tx.send(numbered(43));
  EXPECT_EQ(a.try_recv().number, ra.number + 1);
}

TEST(EventChannel, BatchesTakeLagEventsAndCloseUnderOneLock) {
  std::optional<EventSender> tx = make_event_channel(4);
  EventReceiver rx = tx->subscribe();
  std::vector<PublishedEventPtr> burst;
  for (int i = 1; i <= 6; ++i) burst.push_back(PublishedEvent::make(numbered(i)));
  tx->send_all(burst);  // one send, six events: two overwritten before rx reads
  EXPECT_TRUE(burst.empty());

  const auto describe = [](const std::vector<Received>& items) {
    std::string out;
    for (const Received& r : items) {
      if (r.kind == Received::Kind::kEvent) out += std::to_string(r.event->time_us()) + " ";
      if (r.kind == Received::Kind::kLagged) out += "lag" + std::to_string(r.missed) + " ";
      if (r.kind == Received::Kind::kClosed) out += "closed ";
    }
    return out;
  };
  std::vector<Received> items;
  rx.try_recv_many(items, 3);
  EXPECT_EQ(describe(items), "lag2 3 4 ");
  items.clear();
  rx.try_recv_many(items, 10);
  EXPECT_EQ(describe(items), "5 6 ");
  tx->send(numbered(7));
  tx.reset();
  items.clear();
  rx.try_recv_many(items, 10);
  EXPECT_EQ(describe(items), "7 closed ");
}

// A budget of bytes bounds the ring as well as its slot count: the oldest
// events leave (and are freed) so that the held bytes stay within it, and a
// receiver that did not read them lags as it would on a full ring.
TEST(EventChannel, ByteBudgetEvictsTheOldestAndLagsTheReceiversThatMissedThem) {
  constexpr std::size_t kRecord = 64 * 1024;
  // Events count their exact JSON: the one measured has as many digits as
  // the last five sent.
  const std::size_t one = PublishedEvent::make(with_record(10, kRecord))->held_bytes();
  ASSERT_GT(one, kRecord);  // counts the JSON, not only the event
  EventSender tx = make_event_channel(1024, 5 * one + one / 2);
  EventReceiver stalled = tx.subscribe();
  EventReceiver reader = tx.subscribe();
  std::vector<PublishedEventPtr> sent;  // held here too: a count of 1 means the ring let go
  for (int i = 0; i < 100; ++i) {
    tx.send(with_record(i, kRecord));
    sent.push_back(reader.try_recv().event);  // read at once, then let go
    EXPECT_LE(tx.held_bytes(), 5 * one + one / 2);
  }
  EXPECT_EQ(tx.held_bytes(), 5 * one);
  for (int i = 0; i < 95; ++i) EXPECT_EQ(sent[i].use_count(), 1u) << i;
  for (int i = 95; i < 100; ++i) EXPECT_GT(sent[i].use_count(), 1u) << i;

  std::uint64_t missed = 0;
  EXPECT_EQ(drain(stalled, &missed), (std::vector<std::int64_t>{95, 96, 97, 98, 99}));
  EXPECT_EQ(missed, 95u);

  // An event larger than the whole budget is still delivered, held alone.
  tx.send(with_record(100, 8 * one));
  EXPECT_EQ(drain(stalled, &missed), (std::vector<std::int64_t>{100}));
  EXPECT_EQ(missed, 95u);
  tx.send(numbered(101));
  EXPECT_LT(tx.held_bytes(), one);
}

TEST(EventChannel, LastReceiverGoneReleasesHeldEvents) {
  EventSender tx = make_event_channel(4);
  PublishedEventPtr held;
  {
    EventReceiver rx = tx.subscribe();
    tx.send(numbered(1));
    held = rx.try_recv().event;
    EXPECT_GT(held.use_count(), 1u);
  }
  EXPECT_EQ(held.use_count(), 1u);
  tx.send(numbered(2));  // no receiver
  EventReceiver late = tx.subscribe();
  EXPECT_EQ(late.try_recv().kind, Received::Kind::kEmpty);
}

// Many producer threads, many receiving coroutines on several io threads, each
// on its own strand, receivers joining and leaving: every receiver sees each
// producer's events in order, and events seen plus events missed is the total.
TEST(EventChannel, ManyThreadsKeepOrderAndAccountForEveryEvent) {
  constexpr int kProducers = 4;
  constexpr std::int64_t kPerProducer = 20000;
  constexpr int kReceivers = 8;
  EventSender tx = make_event_channel(64);
  net::io_context ioc;

  struct Tally {
    std::uint64_t events = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
    bool on_own_strand = true;
    bool closed = false;
  };
  std::vector<Tally> tallies(kReceivers);
  for (int i = 0; i < kReceivers; ++i) {
    auto strand = net::make_strand(ioc);
    EventReceiver rx = tx.subscribe();
    auto task = [](EventReceiver rx, Tally& t, auto strand) -> net::awaitable<void> {
      std::vector<std::int64_t> last(kProducers, -1);
      for (;;) {
        Received r = co_await rx.recv();
        if (!strand.running_in_this_thread()) t.on_own_strand = false;
        if (r.kind == Received::Kind::kClosed) break;
        if (r.kind == Received::Kind::kLagged) {
          t.missed += r.missed;
          continue;
        }
        const auto v = r.event->time_us();
        const auto p = v / kPerProducer, n = v % kPerProducer;
        if (n <= last[p]) t.in_order = false;
        last[p] = n;
        ++t.events;
      }
      t.closed = true;
    };
    net::co_spawn(strand, task(std::move(rx), tallies[i], strand), net::detached);
  }
  // A receiver that joins and leaves all the time must not disturb the rest.
  std::atomic<bool> stop_churn{false};
  std::thread churn([&] {
    while (!stop_churn) {
      EventReceiver rx = tx.subscribe();
      std::uint64_t missed = 0;
      (void)drain(rx, &missed);
    }
  });
  std::vector<std::thread> io;
  for (int i = 0; i < 3; ++i) io.emplace_back([&] { ioc.run_for(20s); });
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&tx, p] {
        EventSender mine = tx;
        for (std::int64_t n = 0; n < kPerProducer; ++n) mine.send(numbered(p * kPerProducer + n));
      });
    }
    for (auto& t : producers) t.join();
  }
  stop_churn = true;
  churn.join();
  { EventSender last = std::move(tx); }  // closes the channel: every receiver ends
  for (auto& t : io) t.join();

  for (const Tally& t : tallies) {
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(t.in_order);
    EXPECT_TRUE(t.on_own_strand);
    EXPECT_GT(t.events, 0u);
    EXPECT_EQ(t.events + t.missed, std::uint64_t{kProducers * kPerProducer});
  }
}

}  // namespace
}  // namespace driftwire
