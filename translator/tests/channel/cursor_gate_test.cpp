/*
 * Checks how far CursorGate lets the stored cursor advance when several outputs make events
 * durable at their own pace. accept() numbers each frame and hands it to the outputs added before;
 * an output then reports what it holds, which FakeOutput imitates with hold(frame, seq), and
 * cursor() answers with the seq that all of them have reached. The same outputs can also run out
 * of room or fail, which wait_for_room() turns into a wait or an error. The last test puts a
 * CursorFlusher behind the gate and reads the cursor file itself.
 */
#include "channel/cursor_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cursor_writing.hpp"
#include "fake_durable_output.hpp"
#include "test_support.hpp"
#include "upstream/cursor_flusher.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using test::FakeOutput;
using namespace std::chrono_literals;

// Carries only a did and a kind; the tests count the events of a frame and do not read them.
PublishedEventPtr produced(std::string did) {
  Event e;
  e.did = std::move(did);
  e.kind = EventKind::kIdentity;
  return PublishedEvent::make(std::move(e));
}

TEST(CursorGate, WithoutOutputsTheLatestSeqPasses) {
  CursorGate gate;
  gate.accept(7, {});
  EXPECT_TRUE(gate.empty());
  EXPECT_EQ(gate.cursor(7), 7);
  // With no latest seq there is nothing to pass on, even though no output holds it back.
  EXPECT_EQ(gate.cursor(std::nullopt), std::nullopt);
  EXPECT_TRUE(gate.has_room());
  EXPECT_FALSE(gate.failure());
}

TEST(CursorGate, NumbersFramesAndStopsAtTheOutputFurthestBehind) {
  CursorGate gate;
  auto log = std::make_shared<FakeOutput>();
  auto stream = std::make_shared<FakeOutput>();
  gate.add(log);
  gate.add(stream);

  const std::vector<PublishedEventPtr> two = {produced("did:a"), produced("did:b")};
  gate.accept(10, two);
  gate.accept(std::nullopt, {});  // a frame without seq still counts
  gate.accept(12, {});
  for (const auto* out : {log.get(), stream.get()}) {
    ASSERT_EQ(out->handed.size(), 3u);
    EXPECT_EQ(out->handed[0].frame, 1u);
    EXPECT_EQ(out->handed[0].seq, 10);
    EXPECT_EQ(out->handed[1].frame, 2u);
    EXPECT_EQ(out->handed[1].seq, std::nullopt);
    EXPECT_EQ(out->handed[2].seq, 12);
    EXPECT_EQ(out->event_counts, (std::vector<std::size_t>{2, 0, 0}));
  }

  EXPECT_EQ(gate.cursor(12), std::nullopt) << "nothing durable anywhere yet";
  log->hold(3, 12);
  EXPECT_EQ(gate.cursor(12), std::nullopt) << "the stream holds nothing";
  stream->hold(2, 10);  // frame 2 had no seq: the stream holds through seq 10
  // The lower of the log's 12 and the stream's 10.
  EXPECT_EQ(gate.cursor(12), 10);
  stream->hold(3, 12);
  EXPECT_EQ(gate.cursor(12), 12);
}

TEST(CursorGate, BeforeTheFirstFrameTheLowestSeqAnyOutputHoldsCounts) {
  // After a restart each output may hold a different seq before it has been
  // handed anything: the log up to 20, the stream nothing.
  CursorGate gate;
  auto log = std::make_shared<FakeOutput>();
  auto stream = std::make_shared<FakeOutput>();
  gate.add(log);
  gate.add(stream);
  // Frame 0 means that no frame of this run is held yet, since numbering starts at 1.
  log->hold(0, 20);
  // Not 20: resuming there would skip events the stream never stored.
  EXPECT_EQ(gate.cursor(25), std::nullopt);
  stream->hold(0, 15);
  EXPECT_EQ(gate.cursor(25), 15);
}

TEST(CursorGate, WaitForRoomWaitsUntilEveryOutputHasRoom) {
  CursorGate gate;
  auto a = std::make_shared<FakeOutput>();
  auto b = std::make_shared<FakeOutput>();
  gate.add(a);
  gate.add(b);
  b->set_room(false);

  net::io_context ioc;
  // The outer optional tells whether the wait has returned, the Result inside it how it ended.
  std::optional<Result<Ok, Error>> result;
  // The closure has a name because the coroutine reaches its captures through it; a temporary
  // would be gone before the first resume.
  auto waiter = [&]() -> net::awaitable<void> { result = co_await gate.wait_for_room(); };
  net::co_spawn(ioc, waiter(), net::detached);
  ioc.run_for(30ms);
  EXPECT_FALSE(result) << "returned while an output had no room";

  std::thread freer([&] { b->set_room(true); });  // room comes back on another thread
  // Joined before the loop runs again, so the wake-up has to last until run_for picks it up.
  freer.join();
  // Works without restart() only while the pending wait counts as work: a loop that ran dry would
  // be stopped, and this call would return at once.
  ioc.run_for(1s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(CursorGate, AFailedOutputEndsTheWaitWithItsError) {
  CursorGate gate;
  auto a = std::make_shared<FakeOutput>();
  gate.add(a);
  a->set_room(false);

  net::io_context ioc;
  std::optional<Result<Ok, Error>> result;
  auto waiter = [&]() -> net::awaitable<void> { result = co_await gate.wait_for_room(); };
  net::co_spawn(ioc, waiter(), net::detached);
  ioc.run_for(20ms);
  EXPECT_FALSE(result);
  a->fail("disk full");
  ioc.run_for(1s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "disk full");
  // The error stays readable on the gate after the wait has delivered it.
  EXPECT_EQ(gate.failure()->message, "disk full");
}

TEST(CursorGate, FlusherWritesOnlyWhatTheGateAllows) {
  test::TempDir dir;
  const std::string path = (dir.path() / "cursor").string();
  // Gives an empty string when the file is missing.
  const auto read = [&] {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
  };
  CursorGate gate;
  auto log = std::make_shared<FakeOutput>();
  gate.add(log);
  test::CursorWriting cursor(path);
  CursorFlusher flusher(cursor.writer(), 0, CursorFlusher::Clock::now(), &gate);

  gate.accept(5, {});
  flusher.record(5);
  flusher.periodic_flush(CursorFlusher::Clock::now());
  cursor.settle();
  EXPECT_FALSE(std::filesystem::exists(path)) << "written before the log held frame 1";

  gate.accept(6, {});
  flusher.record(6);
  log->hold(1, 5);
  // The flusher was told of 6, but the log holds only frame 1, so 5 is what gets written.
  flusher.periodic_flush(CursorFlusher::Clock::now());
  cursor.settle();
  EXPECT_EQ(read(), "5");

  log->hold(2, 6);
  // The final flush asks the gate too; 6 passes because the log now holds frame 2.
  flusher.final_flush();
  cursor.settle();
  EXPECT_EQ(read(), "6");
}

}  // namespace
}  // namespace driftwire
