// The event log against the real engine in a temporary directory: records,
// reads, the cursor search, reopening, retention, and the durable output.
#include "outputs/event_log/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "channel/cursor_gate.hpp"
#include "outputs/event_log/event_log_output.hpp"
#include "outputs/event_log/event_log_retention.hpp"
#include "shell/runtime.hpp"
#include "test_support.hpp"

namespace driftwire {
namespace {

using event_log::Position;
using event_log::RecordView;
using test::TempDir;
using namespace std::chrono_literals;

// The path depends only on `dir`, so opening these settings twice reaches the same log. The
// default of 10 GB lies far above what the small tests store, which leaves the size limit out of
// play unless a test passes its own.
EventLogSettings settings_in(const TempDir& dir, std::uint64_t max_bytes = 10'000'000'000) {
  return {.path = dir.path() / "events", .retention = 24h, .max_bytes = max_bytes};
}

// The log stays open as long as some copy of the returned pointer lives. A test that reopens the
// same path has to let go of the first one beforehand, hence the inner blocks in the restart
// tests.
std::shared_ptr<EventLog> open_log(const EventLogSettings& s) {
  auto log = EventLog::open(s);
  EXPECT_TRUE(log) << (log ? "" : log.error().message + ": " + log.error().causes.at(0));
  return std::move(log).value();
}

// Stores one event per time in `times`, positions from `first`.
void store(EventLog& log, Position first, const std::vector<std::int64_t>& times,
           std::optional<std::int64_t> last_seq = std::nullopt, std::size_t json_bytes = 20) {
  EventLog::Batch batch(log);
  // The running maximum starts again from 0 on each call: times 100, 300, 150 give maxima 100,
  // 300, 300. A second call on the same log therefore needs times no lower than those already
  // stored, or the maxima in the log would fall.
  std::int64_t max_time = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    max_time = std::max(max_time, times[i]);
    const std::string json =
        "{\"n\":" + std::to_string(first + i) + std::string(json_bytes, ' ') + "}";
    batch.add(first + i, {.time_us = times[i],
                          .max_time_us = max_time,
                          .kind = EventKind::kCommit,
                          .did = "did:plc:a",
                          .collection = "app.bsky.feed.post",
                          .json = json});
  }
  // Goes into the same batch as the events, so one write carries both.
  if (last_seq) batch.set_last_seq(*last_seq);
  // ASSERT_TRUE ends only this helper on failure; the calling test carries on.
  ASSERT_TRUE(log.write(batch));
}

std::vector<Position> positions_from(const EventLog& log, Position from) {
  LogChunk chunk;
  // Both limits, a million entries and 1 GiB, are far above what the callers store, so a single
  // chunk holds everything from `from` on.
  log.read(from, 1'000'000, std::size_t{1} << 30, chunk);
  std::vector<Position> out;
  for (const auto& e : chunk.entries) out.push_back(e.position);
  return out;
}

// The good value uses a negative time and an empty collection, so the round trip also covers the
// sign and a field of length zero.
TEST(EventLogRecord, RoundTripsAndRefusesDamagedValues) {
  std::string value;
  event_log::encode_value(value, {.time_us = -5,
                                  .max_time_us = 7,
                                  .kind = EventKind::kIdentity,
                                  .did = "did:web:x",
                                  .collection = "",
                                  .json = "{}"});
  const auto r = event_log::decode_value(value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time_us, -5);
  EXPECT_EQ(r->max_time_us, 7);
  EXPECT_EQ(r->kind, EventKind::kIdentity);
  EXPECT_EQ(r->did, "did:web:x");
  EXPECT_EQ(r->collection, "");
  EXPECT_EQ(r->json, "{}");

  struct Case {
    const char* what;
    std::string value;
  };
  // Each damaged copy changes one byte of the good value: byte 0 for the format, 17 for the kind,
  // 18 for the length of the did. These offsets follow the encoded layout and must move with it.
  std::string bad_kind = value;
  bad_kind[17] = 9;
  std::string long_did = value;
  long_did[18] = 100;
  std::string bad_format = value;
  bad_format[0] = 2;
  for (const Case& c :
       {Case{"empty", ""}, Case{"cut header", value.substr(0, 20)}, Case{"unknown kind", bad_kind},
        Case{"did past the end", long_did}, Case{"unknown format", bad_format}})
    EXPECT_FALSE(event_log::decode_value(c.value)) << c.what;

  // Eight different bytes, so a dropped or misplaced one changes the number. The encoded key is a
  // temporary that lives until the end of this expression, long enough for decode_key to read it.
  EXPECT_EQ(event_log::decode_key({event_log::encode_key(0x0102030405060708).data(), 8}),
            0x0102030405060708u);
  // Seven bytes, one short of a key.
  EXPECT_FALSE(event_log::decode_key("1234567"));
}

TEST(EventLog, ReadsInOrderAcrossChunksAndReopensWhereItEnded) {
  TempDir dir;
  const auto s = settings_in(dir);
  {
    // Held in this block only, so that the log is closed before it is opened again below.
    auto log = open_log(s);
    EXPECT_EQ(log->next_position_at_open(), 1u);
    EXPECT_FALSE(log->last_seq_at_open());
    // Positions above 255 check that the keys sort as numbers.
    std::vector<std::int64_t> times(300);
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = 1000 + static_cast<std::int64_t>(i);
    store(*log, 1, times, 42);

    LogChunk chunk;
    // Ten entries from 250 are 250 to 259. The entry limit ended the read, so `full` is set, and
    // `end` is 260, the position to read from next.
    log->read(250, 10, std::size_t{1} << 20, chunk);
    ASSERT_EQ(chunk.entries.size(), 10u);
    EXPECT_TRUE(chunk.full);
    EXPECT_EQ(chunk.end, 260u);
    EXPECT_EQ(chunk.entries[0].position, 250u);
    EXPECT_EQ(chunk.json(chunk.entries[0]).substr(0, 10), "{\"n\":250  ");
    EXPECT_EQ(chunk.did(chunk.entries[0]), "did:plc:a");
    EXPECT_EQ(chunk.collection(chunk.entries[0]), "app.bsky.feed.post");

    chunk.clear();
    // Only 295 to 300 are left, six entries for a limit of ten: `full` stays false and `end` is
    // one past the last stored position.
    log->read(295, 10, std::size_t{1} << 20, chunk);
    EXPECT_EQ(chunk.entries.size(), 6u);
    EXPECT_FALSE(chunk.full);
    EXPECT_EQ(chunk.end, 301u);
  }
  auto log = open_log(s);
  EXPECT_EQ(log->next_position_at_open(), 301u);
  EXPECT_EQ(log->last_seq_at_open(), 42);
  // The last of the 300 times: 1000 + 299.
  EXPECT_EQ(log->max_time_us_at_open(), 1299);
}

// The search goes by the running maxima, here 100 200 300 300 300 400 500, which never fall even
// though the times do. Cursor 250 starts at position 3, the first whose maximum is at least 250,
// although the event with time 250 is at 5. Cursor 301 skips to 6, and 501, beyond everything
// stored, gives 8, one past the end.
TEST(EventLog, CursorStartsWhereTheRunningMaximumReachesIt) {
  TempDir dir;
  auto log = open_log(settings_in(dir));
  // The clock steps back after position 3: 100 200 300 150 250 400 500.
  store(*log, 1, {100, 200, 300, 150, 250, 400, 500});
  struct Case {
    std::int64_t cursor;
    Position start;
  };
  for (const Case& c : {Case{0, 1}, Case{100, 1}, Case{101, 2}, Case{250, 3}, Case{300, 3},
                        Case{301, 6}, Case{500, 7}, Case{501, 8}})
    EXPECT_EQ(log->first_reaching(c.cursor), c.start) << c.cursor;
}

TEST(EventLog, OpeningFailsWhenThePathIsUnusableOrHeld) {
  TempDir dir;
  const auto s = settings_in(dir);
  // Has to stay alive during the second open, which is refused because of the lock this one holds.
  auto held = open_log(s);
  auto second = EventLog::open(s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "cannot open the event log at " + s.path.string());
  EXPECT_NE(second.error().causes.at(0).find("lock"), std::string::npos)
      << second.error().causes.at(0);

  // A plain file where the log needs a directory.
  const auto file = dir.write("a-file", "x");
  EXPECT_FALSE(EventLog::open({.path = file}));

  if (::geteuid() != 0) {  // root opens anything
    std::filesystem::create_directory(dir.path() / "closed");
    ::chmod((dir.path() / "closed").c_str(), 0);
    EXPECT_FALSE(EventLog::open({.path = dir.path() / "closed" / "events"}));
  }
}

// The current time is passed in as a plain number, so the cutoff (that time less the retention)
// does not depend on the clock.
TEST(EventLogRetention, DeletesEventsOlderThanTheRetention) {
  TempDir dir;
  auto s = settings_in(dir);
  s.retention = 1000us;
  auto log = open_log(s);
  store(*log, 1, {100, 200, 5000, 6000});
  ASSERT_TRUE(apply_retention(*log, 6500));  // cutoff 5500: events before position 4 go
  EXPECT_EQ(positions_from(*log, 1), (std::vector<Position>{4}));
  EXPECT_EQ(log->oldest_time_us(), 6000);
  ASSERT_TRUE(apply_retention(*log, 6500));  // nothing more to do
  EXPECT_EQ(log->oldest(), 4u);
  // Once everything is deleted, a replay starts after the deleted events.
  ASSERT_TRUE(apply_retention(*log, 9000));
  EXPECT_FALSE(log->oldest());
  EXPECT_EQ(log->first_reaching(0), 5u);
}

TEST(EventLogRetention, DeletedEventsStayDeletedAcrossRestarts) {
  TempDir dir;
  auto s = settings_in(dir);
  s.retention = 1000us;
  {
    auto log = open_log(s);
    store(*log, 1, {100, 200, 5000, 6000});
    ASSERT_TRUE(apply_retention(*log, 6500));
  }
  {
    auto log = open_log(s);
    EXPECT_EQ(log->oldest(), 4u);
    // Reading from a deleted position goes on to the first one still held.
    EXPECT_EQ(positions_from(*log, 1), (std::vector<Position>{4}));
    // The cutoff is now 8000, past the last event's 6000, so the log is left empty.
    ASSERT_TRUE(apply_retention(*log, 9000));
  }
  // Nothing held: positions go on after the deleted ones.
  auto log = open_log(s);
  EXPECT_FALSE(log->oldest());
  EXPECT_EQ(log->next_position_at_open(), 5u);
  EXPECT_EQ(log->first_reaching(0), 5u);
  store(*log, 5, {10'000});
  EXPECT_EQ(positions_from(*log, 1), (std::vector<Position>{5}));
}

TEST(EventLogRetention, KeepsTheDataFilesUnderMaxBytes) {
  TempDir dir;
  // The rounds below write 40 × 50 × 2000 bytes, about 4 MB of JSON and four times this limit.
  // With a time of 1, a current time of 2 and a retention of 24 hours, no event is old enough to
  // go by age, so what is deleted goes by size.
  const std::uint64_t max_bytes = 1'000'000;
  auto log = open_log(settings_in(dir, max_bytes));
  // Incompressible JSON, so that the data files grow with what is stored.
  std::mt19937 random(14);
  Position next = 1;
  for (int round = 0; round < 40; ++round) {
    EventLog::Batch batch(*log);
    std::string json(2000, 'x');
    for (int i = 0; i < 50; ++i, ++next) {
      for (char& c : json) c = static_cast<char>(random());
      batch.add(
          next,
          {.time_us = 1, .max_time_us = 1, .did = "did:plc:a", .collection = "", .json = json});
    }
    ASSERT_TRUE(log->write(batch));
    ASSERT_TRUE(apply_retention(*log, 2));
  }
  // Write buffers reach files in the background, so the data files may pass
  // the limit after any pass; the next passes bring them back under it.
  for (int i = 0; i < 500 && log->live_bytes() > max_bytes; ++i) {
    ASSERT_TRUE(apply_retention(*log, 2));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(log->live_bytes(), max_bytes);
  EXPECT_GT(*log->oldest(), 1u);
  EXPECT_EQ(log->newest(), next - 1);  // the newest stay
}

// An event as the upstream builds it, with its place in the log (0: the log
// holds its frame already).
PublishedEventPtr produced(std::string did, std::int64_t time_us, Position position) {
  Event e;
  e.did = std::move(did);
  e.time_us = time_us;
  e.kind = EventKind::kIdentity;
  e.identity.emplace();
  return PublishedEvent::make(std::move(e), std::nullopt, position);
}

// Waits until the output's durable mark reaches `frame`.
DurableMark wait_durable(const EventLogOutput& out, std::uint64_t frame) {
  // Gives up after about a second and returns the mark as it stands, so the caller's own check
  // shows the failure.
  for (int i = 0; i < 500 && out.durable().frame < frame; ++i) std::this_thread::sleep_for(2ms);
  return out.durable();
}

TEST(EventLogOutput, StoresPositionedEventsAndSkipsFramesTheLogHolds) {
  TempDir dir;
  const auto s = settings_in(dir);
  {
    auto out = std::make_shared<EventLogOutput>(open_log(s), 100);
    LoopThreads writer("dw-event-log", 1);
    out->start(writer.executor());
    std::vector<PublishedEventPtr> a{produced("did:plc:a", 10, 1), produced("did:plc:b", 20, 2)};
    out->accept({.frame = 1, .seq = 5, .events = a});
    out->accept({.frame = 2, .seq = 6, .events = {}});  // no events: still moves the mark
    const DurableMark mark = wait_durable(*out, 2);
    EXPECT_EQ(mark.frame, 2u);
    EXPECT_EQ(mark.seq, 6);
    EXPECT_TRUE(out->has_room());
  }
  // After a restart the relay sends seq 5 and 6 again, then 7: the events
  // of 5 come without positions.
  auto log = open_log(s);
  // Built from what the first run left: last seq 6 and next position 3. Seqs up to 6 count as
  // held, while a frame without a seq is always to be stored.
  LogPositions positions(log->last_seq_at_open(), log->next_position_at_open());
  EXPECT_FALSE(positions.stores(5));
  EXPECT_FALSE(positions.stores(6));
  EXPECT_TRUE(positions.stores(7));
  EXPECT_TRUE(positions.stores(std::nullopt));
  EXPECT_EQ(positions.next(), 3u);
  auto out = std::make_shared<EventLogOutput>(std::move(log), 100);
  EXPECT_EQ(out->durable().seq, 6);  // the log holds everything up to 6 already
  LoopThreads writer("dw-event-log", 1);
  out->start(writer.executor());
  std::vector<PublishedEventPtr> again{produced("did:plc:a", 10, 0)};
  // Takes position 3, so it must come before advance(), which moves the next position to 4 and
  // marks seq 7 as held.
  std::vector<PublishedEventPtr> fresh{produced("did:plc:c", 30, positions.next())};
  positions.advance(7, 1);
  EXPECT_EQ(positions.next(), 4u);
  EXPECT_FALSE(positions.stores(7));
  out->accept({.frame = 1, .seq = 5, .events = again});
  out->accept({.frame = 2, .seq = 7, .events = fresh});
  EXPECT_EQ(wait_durable(*out, 2).seq, 7);
  // The repeated event of seq 5 carried position 0 and added no second copy.
  EXPECT_EQ(positions_from(*out->log(), 1), (std::vector<Position>{1, 2, 3}));
}

TEST(EventLogOutput, AFullWindowHoldsTheUpstreamBack) {
  TempDir dir;
  // A window of 2, which the two events of a single frame fill.
  auto out = std::make_shared<EventLogOutput>(open_log(settings_in(dir)), 2);
  // Not started: nothing is written, so the window fills.
  std::vector<PublishedEventPtr> events{produced("did:plc:a", 1, 1), produced("did:plc:b", 2, 2)};
  out->accept({.frame = 1, .seq = 1, .events = events});
  EXPECT_FALSE(out->has_room());
  LoopThreads writer("dw-event-log", 1);
  out->start(writer.executor());
  wait_durable(*out, 1);
  EXPECT_TRUE(out->has_room());
}

// The upstream's wait for room sleeps while the log's window is full, and the
// write that frees it wakes the wait once, from the writer's thread.
TEST(EventLogOutput, TheGateSleepsWhileTheWindowIsFullAndWakesOnTheWrite) {
  namespace net = boost::asio;
  TempDir dir;
  auto out = std::make_shared<EventLogOutput>(open_log(settings_in(dir)), 2);
  CursorGate gate;
  gate.add(out);
  // Not started: nothing is written, so the window stays full.
  std::vector<PublishedEventPtr> events{produced("did:plc:a", 1, 1), produced("did:plc:b", 2, 2)};
  gate.accept(1, events);
  ASSERT_FALSE(gate.has_room());

  net::io_context ioc;
  std::optional<Result<Ok, Error>> result;
  // Kept as a named local because the coroutine goes on using the lambda's captures after the call
  // has returned; a temporary lambda would be gone by then.
  auto waiter = [&]() -> net::awaitable<void> { result = co_await gate.wait_for_room(); };
  net::co_spawn(ioc, waiter(), net::detached);
  // A wait that polled would run many handlers in 300 ms. The suspended coroutine still counts as
  // work, so the context is not stopped and can be run again below without restart().
  const std::size_t handlers = ioc.run_for(300ms);
  EXPECT_FALSE(result);
  EXPECT_LE(handlers, 3u) << "the wait woke while the window stayed full";
  EXPECT_EQ(gate.room_signal().wakes(), 0u);

  LoopThreads writer("dw-event-log", 1);
  out->start(writer.executor());
  // The coroutine resumes on this thread, inside run_for, so `result` is read and written by one
  // thread although the wake comes from the writer's.
  for (int i = 0; i < 1000 && !result; ++i) ioc.run_for(10ms);
  ASSERT_TRUE(result);
  // The check above asks whether the wait ended, this one whether it ended without an error.
  EXPECT_TRUE(*result);
  EXPECT_EQ(gate.room_signal().wakes(), 1u);
  EXPECT_EQ(out->durable().frame, 1u);
}

}  // namespace
}  // namespace driftwire
