#include "outputs/nats/jetstream_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace driftwire {
namespace {

PublishedEventPtr event(std::int64_t seq, std::uint32_t index) {
  return PublishedEvent::make(Event{}, EventId{seq, index});
}

// Frame `number` with seq `seq` and `count` events.
void add(JetStreamLedger& l, std::uint64_t number, std::int64_t seq, std::uint32_t count) {
  std::vector<PublishedEventPtr> events;
  for (std::uint32_t i = 0; i < count; ++i) events.push_back(event(seq, i));
  l.add_frame(number, seq, events);
}

// Publishes everything the ledger lets out; returns the sequences expected.
std::vector<std::uint64_t> publish_all(JetStreamLedger& l) {
  std::vector<std::uint64_t> expected;
  while (auto n = l.next()) {
    expected.push_back(n->expected_last_seq);
    l.published();
  }
  return expected;
}

void expect_mark(const JetStreamLedger& l, std::uint64_t frame, std::optional<std::int64_t> seq) {
  EXPECT_EQ(l.mark().frame, frame);
  EXPECT_EQ(l.mark().seq, seq);
}

TEST(JetStreamLedger, ChainsPublishesAndMarksWholeFrames) {
  JetStreamLedger l;
  add(l, 1, 10, 2);
  add(l, 2, 11, 1);
  EXPECT_FALSE(l.next());  // nothing goes out before the stream's end is known
  l.restart(41, std::nullopt);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{41, 42, 43}));
  EXPECT_EQ(l.in_flight(), 3u);

  // An acknowledgement out of order retires nothing until the front is stored,
  // and a frame counts only once all its events are stored.
  l.stored(42);
  expect_mark(l, 0, std::nullopt);
  l.stored(41);
  expect_mark(l, 1, 10);
  l.stored(43);
  expect_mark(l, 2, 11);
  EXPECT_EQ(l.in_flight(), 0u);
  EXPECT_EQ(l.retired(), 3u);
  l.stored(43);  // late or repeated outcomes change nothing
  EXPECT_EQ(l.retired(), 3u);
}

TEST(JetStreamLedger, FramesWithoutEventsOrSeqTakeTheirTurn) {
  JetStreamLedger l;
  l.restart(0, std::nullopt);
  add(l, 1, 20, 1);
  l.add_frame(2, 21, {});            // every event filtered out
  l.add_frame(3, std::nullopt, {});  // no seq at all
  add(l, 4, 22, 1);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{0, 1}));
  expect_mark(l, 0, std::nullopt);  // frame 1's event is still out
  l.stored(0);
  expect_mark(l, 3, 21);  // frame 3 had no seq: the cursor may pass 21
  l.stored(1);
  expect_mark(l, 4, 22);
  EXPECT_EQ(l.retired(), 4u);
}

TEST(JetStreamLedger, FailureRestartsFromWhereTheStreamEnds) {
  JetStreamLedger l;
  l.restart(0, std::nullopt);
  add(l, 1, 5, 4);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  l.stored(0);
  // The second publish timed out, though the server had stored it: the
  // third, which expected it, was stored too; the fourth is still out.
  l.failed(1);
  EXPECT_TRUE(l.restart_due());
  EXPECT_FALSE(l.next());
  l.stored(2);
  EXPECT_EQ(l.retired(), 1u);

  // The stream says where it ends; only the fourth event goes out again.
  l.restart(3, EventId{5, 2});
  EXPECT_EQ(l.retired(), 3u);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{3}));
  l.stored(3);
  expect_mark(l, 1, 5);
  EXPECT_EQ(l.repeats(), 1u);
}

TEST(JetStreamLedger, RestartAfterLossSendsEverythingAgain) {
  JetStreamLedger l;
  l.restart(20, EventId{1, 0});
  add(l, 1, 2, 2);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{20, 21}));
  l.require_restart();  // the connection went away with both
  l.restart(20, EventId{1, 0});
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{20, 21}));
  l.stored(20);
  l.stored(21);
  expect_mark(l, 1, 2);
  EXPECT_EQ(l.repeats(), 0u);
}

TEST(JetStreamLedger, RepeatsOfStoredEventsAreHandledWithoutPublishing) {
  JetStreamLedger l;
  // A restart of the translator: the stream ends with event 7:1; the relay
  // sends frame 7 again, then new frames.
  l.restart(100, EventId{7, 1});
  add(l, 1, 7, 3);
  EXPECT_EQ(l.repeats(), 2u);
  add(l, 2, 8, 1);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{100, 101}));
  expect_mark(l, 0, std::nullopt);
  l.stored(100);
  expect_mark(l, 1, 7);
  l.stored(101);
  expect_mark(l, 2, 8);
}

TEST(JetStreamLedger, SkippedEventsTakeNoSequence) {
  JetStreamLedger l;
  l.restart(0, std::nullopt);
  add(l, 1, 1, 3);
  ASSERT_TRUE(l.next());
  l.published();
  ASSERT_TRUE(l.next());
  l.skipped();  // too large for the server
  auto n = l.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->expected_last_seq, 1u);
  l.published();
  l.stored(0);
  EXPECT_EQ(l.retired(), 2u);
  l.stored(1);
  expect_mark(l, 1, 1);
}

TEST(JetStreamLedger, EventsWithoutIdAreNeverTakenForRepeats) {
  JetStreamLedger l;
  l.restart(9, EventId{50, 0});
  const std::vector<PublishedEventPtr> one = {PublishedEvent::make(Event{})};
  l.add_frame(1, std::nullopt, one);
  auto n = l.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->expected_last_seq, 9u);
}

}  // namespace
}  // namespace driftwire
