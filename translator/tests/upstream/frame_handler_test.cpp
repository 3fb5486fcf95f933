/*
 * Feeds recorded messages through handle_binary_message and checks what comes out: the kept
 * events, the metrics, the returned seq and what the durable outputs are handed. The fixture's
 * handle() plays the connection's part, recording the returned seq and sending the kept events
 * into a channel, from which drain() takes them back for comparison. Expected values largely come
 * from running decode_frame over the same messages. The metrics outlive a single test, so counters
 * are compared as differences from a value read before the messages go in.
 */
#include "upstream/frame_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/metrics.hpp"
#include "channel/event_channel.hpp"
#include "fake_durable_output.hpp"
#include "test_captures.hpp"

namespace driftwire {
namespace {

std::vector<std::vector<std::uint8_t>> load(std::string_view name) {
  return test::capture_messages(name);
}

std::vector<PublishedEventPtr> drain(EventReceiver& rx) {
  std::vector<PublishedEventPtr> got;
  // try_recv does not wait, and the first result that is not an event ends the loop, whatever its
  // kind.
  for (Received r = rx.try_recv(); r.kind == Received::Kind::kEvent; r = rx.try_recv())
    got.push_back(r.event);
  return got;
}

class FrameHandler : public ::testing::Test {
 protected:
  CursorGate gate;
  std::optional<std::int64_t> last_seq;  // what the connection records for the cursor file
  // The tests drain only after a whole capture has gone through, so the capacity of 16384 must
  // hold its kept events all at once.
  EventSender sender = make_event_channel(1 << 14);
  // Subscribed from the start, so receiver_count() is non-zero and handle() asks for events to be
  // built; declared after sender because it is initialised from it.
  EventReceiver rx = sender.subscribe();

  // One message through the handler, its kept events into the channel.
  void handle(Bytes m, std::int64_t receipt_time_us, const WantedCollections& wanted = {},
              const EventSender* to = nullptr) {
    const EventSender& into = to ? *to : sender;
    std::vector<PublishedEventPtr> kept;
    // An empty result leaves last_seq as it was, which is how the tests see that an undecodable
    // message does not move the cursor.
    if (const auto seq = handle_binary_message(m, receipt_time_us, wanted,
                                               {gate, kept, into.receiver_count() != 0}))
      last_seq = seq;
    into.send_all(kept);
  }
};

TEST_F(FrameHandler, FilterKeepsWantedCommitsAndEveryIdentityAndAccount) {
  const auto messages = load("varied.bin");
  ASSERT_EQ(messages.size(), 295u);
  // Only the exact name is expected to match: the entry ending in an asterisk must not act as a
  // prefix pattern, nor the empty one open the filter to everything.
  const WantedCollections wanted{"app.bsky.feed.like", "app.bsky.feed.post*", ""};

  std::size_t expect_kept = 0, expect_dropped = 0;
  std::vector<EventId> expect_ids;  // positions count the filtered events too
  std::uint64_t bytes = 0;
  for (const auto& m : messages) {
    auto decoded = decode_frame(m, 1);
    ASSERT_TRUE(decoded && decoded->seq);
    for (std::uint32_t i = 0; i < decoded->events.size(); ++i) {
      const auto& e = decoded->events[i];
      // Identity and account events have no commit, so this rule keeps them whatever the wanted
      // list says.
      const bool drop = e.commit && e.commit->collection != "app.bsky.feed.like";
      (drop ? expect_dropped : expect_kept)++;
      // The index is taken before filtering: if a frame holds a post and then a like, the like
      // keeps position 1, not 0.
      if (!drop) expect_ids.push_back({*decoded->seq, i});
    }
    bytes += m.size();
  }
  // Without a single dropped event the filter checks below would prove nothing.
  ASSERT_GT(expect_dropped, 0u);

  auto& dropped = metrics::events_dropped(metrics::DropReason::kTranslatorFilter);
  auto& commits = metrics::events_received(FrameType::kCommit);
  auto& byte_count = metrics::upstream_bytes_received();
  const auto dropped0 = dropped.value(), commits0 = commits.value(), bytes0 = byte_count.value();
  for (const auto& m : messages) handle(m, 42, wanted);

  const auto got = drain(rx);
  EXPECT_EQ(got.size(), expect_kept);
  EXPECT_EQ(dropped.value() - dropped0, expect_dropped);
  // Commits count as received before the filter has its say, so the figure is the capture's full
  // 266.
  EXPECT_EQ(commits.value() - commits0, 266u);
  EXPECT_EQ(byte_count.value() - bytes0, bytes);
  std::vector<EventId> got_ids;
  // An event without an id becomes seq -1, which shows up as a mismatch in the comparison below.
  for (const auto& e : got) got_ids.push_back(e->id().value_or(EventId{-1, 0}));
  EXPECT_EQ(got_ids, expect_ids);
  for (const auto& e : got) {
    EXPECT_EQ(e->time_us(), 42);
    if (e->kind() == EventKind::kCommit) {
      EXPECT_EQ(e->collection(), "app.bsky.feed.like");
    }
  }
  EXPECT_EQ(last_seq, 295);
  EXPECT_EQ(metrics::cursor_seq().value(), 295);
}

TEST_F(FrameHandler, EmptyFilterPassesEverythingInOrder) {
  const auto messages = load("varied.bin");
  std::string expected, got_json;
  for (const auto& m : messages) {
    // Both sides get receipt time 7, since the events carry that time and the JSON is compared as
    // text.
    auto decoded = decode_frame(m, 7);
    for (const auto& e : decoded->events) expected += to_json(e) + "\n";
    handle(m, 7);
  }
  for (const auto& e : drain(rx)) got_json += std::string(e->json()) + "\n";
  EXPECT_EQ(got_json, expected);
}

TEST_F(FrameHandler, DecodeErrorsAreCountedAndLeaveTheCursor) {
  const auto varied = load("varied.bin");
  handle(varied[9], 1);
  ASSERT_EQ(last_seq, 10);
  // Empties the channel of the good frame's events, so that the last check sees only what the two
  // bad messages might have added.
  drain(rx);

  auto& header = metrics::parse_errors(DecodeErrorKind::kHeaderCbor);
  auto& upstream = metrics::parse_errors(DecodeErrorKind::kUpstreamError);
  const auto header0 = header.value(), upstream0 = upstream.value();
  // An empty message already fails at the header, while the recorded error frame below is counted
  // under its own kind.
  handle({}, 1);
  const auto error_frame = load("error.bin");
  ASSERT_EQ(error_frame.size(), 1u);
  handle(error_frame[0], 1);

  EXPECT_EQ(header.value() - header0, 1u);
  EXPECT_EQ(upstream.value() - upstream0, 1u);
  EXPECT_EQ(last_seq, 10);
  EXPECT_EQ(metrics::cursor_seq().value(), 10);
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(FrameHandler, LagGaugeTruncatesTowardZero) {
  const auto varied = load("varied.bin");
  const auto decoded = decode_frame(varied[0], 0);
  ASSERT_TRUE(decoded && decoded->frame_time_us);
  const std::int64_t t = *decoded->frame_time_us;
  // Offsets are receipt time minus frame time in microseconds. The case -1'500'000 tells
  // truncation from rounding down: it must give -1, not -2.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {2'500'000, 2}, {12'900'000, 12}, {-400'000, 0}, {-1'500'000, -1}, {0, 0}};
  for (const auto& [offset, lag] : cases) {
    handle(varied[0], t + offset);
    EXPECT_EQ(metrics::upstream_lag_seconds().value(), lag) << offset;
  }
}

TEST_F(FrameHandler, NoSubscriberStillCountsAsEmitted) {
  // Nothing subscribes to this channel and the gate has no outputs, so handle() asks for no
  // events, yet the emitted counter must still rise by one per commit event.
  EventSender lonely = make_event_channel(4);
  const auto varied = load("varied.bin");
  auto& emitted = metrics::events_emitted(EventKind::kCommit);
  const auto before = emitted.value();
  std::size_t commits = 0;
  for (const auto& m : varied) {
    const auto d = decode_frame(m, 0);
    for (const auto& e : d->events) commits += e.kind == EventKind::kCommit;
    handle(m, 0, {}, &lonely);
  }
  EXPECT_EQ(emitted.value() - before, commits);
}

// The event log's positions are given as events are built: one per kept
// event, without gaps, none to the events of frames the log held before a
// restart, and none used up by a frame that did not decode.
TEST_F(FrameHandler, KeptEventsTakeTheLogsNextPositions) {
  gate.add(std::make_shared<test::FakeOutput>());
  // Frames up to seq 5 count as already in the log, so their events carry position 0; the first
  // kept event after them gets 100, the next 101.
  auto positions = std::make_shared<LogPositions>(/*stored_seq=*/5, /*next=*/100);
  gate.set_log_positions(positions);
  const auto messages = load("varied.bin");
  const WantedCollections wanted{"app.bsky.feed.like"};
  for (const auto& m : messages) {
    handle(m, 1, wanted);
    // A message that fails to decode follows each good one; if it used up a position, the run
    // checked below would have a gap.
    handle({}, 1);
  }
  std::uint64_t expect = 100;
  for (const auto& e : drain(rx)) {
    if (e->id()->seq <= 5) {
      EXPECT_EQ(e->log_position(), 0u);
    } else {
      EXPECT_EQ(e->log_position(), expect++);
    }
  }
  // Makes sure that at least one event was given a position, or the loop would have passed without
  // testing any.
  EXPECT_GT(expect, 100u);
  EXPECT_EQ(positions->next(), expect);
  // Frame 295 has been handled by now, so its seq must no longer count as one to store.
  EXPECT_FALSE(positions->stores(295));
}

TEST_F(FrameHandler, DurableOutputsGetEveryDecodedFrameAndTheChannelsEvents) {
  auto output = std::make_shared<test::FakeOutput>();
  gate.add(output);
  const auto messages = load("varied.bin");
  const WantedCollections wanted{"app.bsky.feed.like"};
  for (const auto& m : messages) handle(m, 1, wanted);
  handle({}, 1);  // undecodable: no output hears of it

  ASSERT_EQ(output->handed.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Frame numbers start at 1 and go up by one per decoded frame, apart from the seq read out of
    // the message.
    EXPECT_EQ(output->handed[i].frame, i + 1);
    EXPECT_EQ(output->handed[i].seq, decode_frame(messages[i], 1)->seq);
  }
  // Frames whose events were all filtered out still move the cursor.
  EXPECT_NE(std::find(output->event_counts.begin(), output->event_counts.end(), 0u),
            output->event_counts.end());
  // Addresses are compared, not contents, so an equal copy built separately for the outputs would
  // fail.
  std::vector<const PublishedEvent*> sent;
  for (const auto& e : drain(rx)) sent.push_back(e.get());
  EXPECT_EQ(output->events, sent) << "the outputs and the channel share each event";

  // Without a receiver the events are still built for the outputs; with
  // neither, not at all.
  for (const bool with_output : {true, false}) {
    // An empty gate stands for no outputs; the false passed below says there is no receiver either
    // way, leaving the gate alone to decide whether events are built.
    CursorGate none;
    std::vector<PublishedEventPtr> kept;
    handle_binary_message(messages[0], 1, {}, {with_output ? gate : none, kept, false});
    EXPECT_EQ(kept.empty(), !with_output);
  }
}

}  // namespace
}  // namespace driftwire
