// The replay and its join to the live stream, with stored events from a fake
// source and the live ones through a real channel.
#include "outputs/websocket/subscriber_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Stored events in memory, read a few at a time, as the event log would.
class FakeSource final : public ReplaySource {
 public:
  struct Stored {
    LogPosition position;
    std::int64_t time_us;
    std::string did;
    std::string json;
  };

  std::vector<Stored> stored;  // in position order
  LogPosition assigned = 1;
  std::size_t chunk_events = 4;
  int reads = 0;

  net::awaitable<LogPosition> start_of(std::int64_t cursor) override {
    for (const Stored& s : stored)
      if (s.time_us >= cursor) co_return s.position;
    co_return assigned;
  }

  net::awaitable<void> read(LogPosition from, std::shared_ptr<LogChunk> chunk,
                            std::shared_ptr<ReadAhead>) override {
    ++reads;
    chunk->clear();
    chunk->end = from;
    for (const Stored& s : stored) {
      if (s.position < from) continue;
      if (chunk->entries.size() == chunk_events) {
        chunk->full = true;
        break;
      }
      LogChunk::Entry e;
      e.position = s.position;
      e.time_us = s.time_us;
      e.kind = EventKind::kIdentity;
      const auto append = [&](const std::string& text, std::uint32_t& at, std::uint32_t& bytes) {
        at = static_cast<std::uint32_t>(chunk->text.size());
        bytes = static_cast<std::uint32_t>(text.size());
        chunk->text += text;
      };
      append(s.did, e.did_at, e.did_bytes);
      append(s.json, e.json_at, e.json_bytes);
      chunk->entries.push_back(e);
      chunk->end = s.position + 1;
    }
    co_return;
  }

  LogPosition assigned_end() const noexcept override { return assigned; }

  // Stored in memory as soon as produced: a wait for more ends at once, and
  // is counted.
  LogPosition stored_end() const noexcept override {
    return stored.empty() ? 1 : stored.back().position + 1;
  }
  net::awaitable<void> wait_stored_beyond(LogPosition) override {
    ++waits;
    co_return;
  }
  int waits = 0;
};

class SubscriberFeedTest : public testing::Test {
 protected:
  // Event `n` takes log position `n`: handed to the log (assigned), and
  // stored and/or sent live as asked.
  void produce(std::int64_t first, std::int64_t last, bool store, bool send) {
    std::vector<PublishedEventPtr> live;
    for (std::int64_t n = first; n <= last; ++n) {
      Event e;
      e.did = "did:plc:feed";
      e.time_us = n;
      e.kind = EventKind::kIdentity;
      e.identity = Identity{n, "did:plc:feed", "2024-01-01T00:00:00Z", std::nullopt};
      auto event = PublishedEvent::make(std::move(e), EventId{n, 0}, static_cast<LogPosition>(n));
      number_of_[std::string(event->json())] = n;
      if (store)
        source_->stored.push_back({LogPosition(n), n, "did:plc:feed", std::string(event->json())});
      source_->assigned = std::max(source_->assigned, LogPosition(n) + 1);
      if (send) live.push_back(std::move(event));
    }
    sender_.send_all(live);
  }

  void store(std::int64_t first, std::int64_t last) { produce(first, last, true, false); }

  // One step of the replay, run to its end.
  bool replay_step() {
    auto done = net::co_spawn(ioc_, feed_.replay_step(batch_, filter_, write_), net::use_future);
    ioc_.restart();
    ioc_.run_for(5s);
    return done.get();
  }

  // Replay steps until the feed has joined the live stream.
  void replay_until_joined() {
    for (int i = 0; i < 100 && feed_.replaying(); ++i) ASSERT_TRUE(replay_step());
    ASSERT_FALSE(feed_.replaying());
  }

  void gather_live() {
    while (feed_.gather(batch_, filter_)) take_batch(batch_);
  }

  // Notes the events of `batch` as sent, as the session's write would send them.
  void take_batch(WriteBatch& batch) {
    const auto pieces = batch.pieces();
    for (std::size_t i = 1; i < pieces.size(); i += 2) {
      const std::string json(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      const auto it = number_of_.find(json);
      ASSERT_NE(it, number_of_.end()) << json;
      sent_.push_back(it->second);
    }
    batch.clear();
  }

  static std::vector<std::int64_t> numbers(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t n = first; n <= last; ++n) out.push_back(n);
    return out;
  }

  static std::uint64_t lag_counted() {
    return metrics::events_dropped(metrics::DropReason::kWebsocketLag).value();
  }

  net::io_context ioc_;
  EventSender sender_ = make_event_channel(4);
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  SubscriberFeed feed_{sender_, source_, "127.0.0.1:1"};
  SubscriberFilter filter_;
  WriteBatch batch_;
  std::map<std::string, std::int64_t> number_of_;
  std::vector<std::int64_t> sent_;
  const SubscriberFeed::BatchWrite write_ = [this](WriteBatch& batch) -> net::awaitable<bool> {
    take_batch(batch);
    co_return true;
  };
};

// Stored events the live stream also carries are sent once, from the log; the
// live stream takes over exactly where the log's events end.
TEST_F(SubscriberFeedTest, ReplayThenLiveWithoutGapOrRepeat) {
  const std::uint64_t lag_before = lag_counted();
  store(1, 10);
  feed_.start_replay(1);
  ASSERT_TRUE(replay_step());  // the start, from the cursor
  // Reads until one reaches the end of what is stored, then opens the live stream.
  while (!feed_.live()) ASSERT_TRUE(replay_step());
  EXPECT_EQ(sent_, numbers(1, 10));
  EXPECT_TRUE(feed_.replaying());

  // Stored while the live stream was being opened: never seen live.
  store(11, 12);
  // Seen live; the log writer has stored the first two so far.
  produce(13, 14, /*store=*/true, /*send=*/true);
  produce(15, 16, /*store=*/false, /*send=*/true);
  replay_until_joined();
  gather_live();
  produce(17, 17, /*store=*/false, /*send=*/true);
  gather_live();

  EXPECT_EQ(sent_, numbers(1, 17));
  EXPECT_EQ(lag_counted(), lag_before);
}

// The live stream has moved on beyond what its receiver holds (it lagged while
// the replay caught up): the log supplies what the live stream lost, and the
// join waits until the log has caught up with the live stream.
TEST_F(SubscriberFeedTest, LiveStreamThatMovedOnIsJoinedWhereTheLogEnds) {
  const std::uint64_t lag_before = lag_counted();
  store(1, 3);
  feed_.start_replay(1);
  while (!feed_.live()) ASSERT_TRUE(replay_step());
  EXPECT_EQ(sent_, numbers(1, 3));

  // Far more than the channel holds arrives live, and the log writer is
  // behind: the receiver holds 18 to 21, the log 4 to 16.
  produce(4, 16, /*store=*/true, /*send=*/true);
  produce(17, 21, /*store=*/false, /*send=*/true);
  ASSERT_TRUE(replay_step());  // the live stream is ahead: no join yet
  ASSERT_TRUE(feed_.replaying());
  while (sent_.back() < 16) ASSERT_TRUE(replay_step());
  // At the end of the log, with 17 neither stored nor held live: the feed
  // waits for the writer rather than joining with a gap.
  const int reads = source_->reads;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(replay_step());
  EXPECT_TRUE(feed_.replaying());
  EXPECT_EQ(source_->reads, reads + 3);
  EXPECT_EQ(sent_, numbers(1, 16));

  store(17, 21);
  replay_until_joined();
  produce(22, 23, /*store=*/false, /*send=*/true);
  gather_live();

  EXPECT_EQ(sent_, numbers(1, 23));
  EXPECT_EQ(lag_counted(), lag_before) << "the log held every event the live stream lost";
}

}  // namespace
}  // namespace driftwire
