#include "jetstream_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace driftwire {
namespace {

SharedEvent event(std::int64_t seq, std::uint32_t index) {
  return std::make_shared<const PublishedEvent>(Event{}, EventId{seq, index});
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

TEST(JetStreamLedger, ChainsPublishesAndRetiresInOrder) {
  JetStreamLedger l(8);
  EXPECT_FALSE(l.next());  // nothing goes out before the stream's end is known
  l.add(event(10, 0));
  l.add(event(10, 1));
  l.add(event(11, 0));
  l.restart(41, std::nullopt);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{41, 42, 43}));
  EXPECT_EQ(l.in_flight(), 3u);

  // An acknowledgement out of order retires nothing until the front is stored.
  l.stored(42);
  EXPECT_EQ(l.handled(), 0u);
  EXPECT_EQ(l.held_seq(), std::nullopt);
  l.stored(41);
  EXPECT_EQ(l.handled(), 2u);
  EXPECT_EQ(l.held_seq(), 10);  // frame 11 has begun: frame 10 is complete
  l.stored(43);
  EXPECT_EQ(l.handled(), 3u);
  EXPECT_EQ(l.held_seq(), 10);  // frame 11 may have more events coming
  l.add(event(12, 0));
  EXPECT_EQ(l.held_seq(), 11);
  EXPECT_EQ(l.in_flight(), 0u);
  l.stored(43);  // late or repeated outcomes change nothing
  EXPECT_EQ(l.handled(), 3u);
}

TEST(JetStreamLedger, FailureRestartsFromWhereTheStreamEnds) {
  JetStreamLedger l(8);
  l.restart(0, std::nullopt);
  for (std::uint32_t i = 0; i < 4; ++i) l.add(event(5, i));
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  l.stored(0);
  // The second publish timed out, though the server had stored it: the
  // third, which expected it, was stored too; the fourth is still out.
  l.failed(1);
  EXPECT_TRUE(l.restart_due());
  EXPECT_FALSE(l.next());
  l.stored(2);
  EXPECT_EQ(l.handled(), 1u);

  // The stream says where it ends; only the fourth event goes out again.
  l.restart(3, EventId{5, 2});
  EXPECT_EQ(l.handled(), 3u);
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{3}));
  l.stored(3);
  EXPECT_EQ(l.handled(), 4u);
  EXPECT_EQ(l.repeats(), 1u);
}

TEST(JetStreamLedger, RestartAfterLossSendsEverythingAgain) {
  JetStreamLedger l(8);
  l.restart(20, EventId{1, 0});
  l.add(event(2, 0));
  l.add(event(2, 1));
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{20, 21}));
  l.require_restart();  // the connection went away with both
  l.restart(20, EventId{1, 0});
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{20, 21}));
  l.stored(20);
  l.stored(21);
  EXPECT_EQ(l.handled(), 2u);
  EXPECT_EQ(l.repeats(), 0u);
}

TEST(JetStreamLedger, RepeatsOfStoredEventsAreHandledWithoutPublishing) {
  JetStreamLedger l(8);
  // A restart of the translator: the stream ends with event 7:1; the relay
  // sends frame 7 again, then new frames.
  l.restart(100, EventId{7, 1});
  l.add(event(7, 0));
  l.add(event(7, 1));
  EXPECT_EQ(l.handled(), 2u);
  EXPECT_EQ(l.repeats(), 2u);
  l.add(event(7, 2));
  l.add(event(8, 0));
  EXPECT_EQ(publish_all(l), (std::vector<std::uint64_t>{100, 101}));
  l.stored(100);
  l.stored(101);
  EXPECT_EQ(l.handled(), 4u);
  EXPECT_EQ(l.held_seq(), 7);
}

TEST(JetStreamLedger, SkippedEventsTakeNoSequence) {
  JetStreamLedger l(8);
  l.restart(0, std::nullopt);
  l.add(event(1, 0));
  l.add(event(1, 1));
  l.add(event(1, 2));
  ASSERT_TRUE(l.next());
  l.published();
  ASSERT_TRUE(l.next());
  l.skipped();  // too large for the server
  auto n = l.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->expected_last_seq, 1u);
  l.published();
  EXPECT_EQ(l.handled(), 0u);
  l.stored(0);
  EXPECT_EQ(l.handled(), 2u);
  l.stored(1);
  EXPECT_EQ(l.handled(), 3u);
}

TEST(JetStreamLedger, WindowBoundsWhatIsHeld) {
  JetStreamLedger l(2);
  l.restart(0, std::nullopt);
  l.add(event(1, 0));
  EXPECT_TRUE(l.has_room());
  l.add(event(1, 1));
  EXPECT_FALSE(l.has_room());
  publish_all(l);
  EXPECT_FALSE(l.has_room());  // in flight still counts
  l.stored(0);
  EXPECT_TRUE(l.has_room());
}

TEST(JetStreamLedger, EventsWithoutIdAreNeverTakenForRepeats) {
  JetStreamLedger l(4);
  l.restart(9, EventId{50, 0});
  l.add(std::make_shared<const PublishedEvent>(Event{}));
  auto n = l.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->expected_last_seq, 9u);
}

}  // namespace
}  // namespace driftwire
