#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cursor_writing.hpp"
#include "fsync_hook.hpp"
#include "temp_dir.hpp"
#include "upstream/cursor_flusher.hpp"

namespace driftwire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::TempDir;

void put(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ParseCase {
  std::string_view text;
  std::optional<Cursor> value;  // absent: expect `error`
  std::string_view error;
};

const ParseCase kParseCases[] = {
    {"42", 42, ""},
    {"+42", 42, ""},
    {"-7", -7, ""},
    {"0", 0, ""},
    {"-0", 0, ""},
    {"007", 7, ""},
    {"9223372036854775807", INT64_MAX, ""},
    {"-9223372036854775808", INT64_MIN, ""},
    {"9223372036854775808", {}, "number too large to fit in target type"},
    {"99999999999999999999999", {}, "number too large to fit in target type"},
    {"-9223372036854775809", {}, "number too small to fit in target type"},
    {"42abc", {}, "invalid digit found in string"},
    {"4 2", {}, "invalid digit found in string"},
    {"-", {}, "invalid digit found in string"},
    {"+", {}, "invalid digit found in string"},
    {"+-1", {}, "invalid digit found in string"},
    {"1_000", {}, "invalid digit found in string"},
    {"0x10", {}, "invalid digit found in string"},
};

TEST(ParseCursor, Table) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_cursor(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(CursorTempPath, ReplacesOrAppendsTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/var/lib/svc/seq.txt", "/var/lib/svc/seq.cursor.tmp"},
      {"/var/lib/svc/cursor", "/var/lib/svc/cursor.cursor.tmp"},
      {"/var/lib/svc/.cursor", "/var/lib/svc/.cursor.cursor.tmp"},
      {"/x/cursor", "/x/cursor.cursor.tmp"},
      {"/x/cursor.txt", "/x/cursor.cursor.tmp"},
      {"a.b.c", "a.b.cursor.tmp"},
      {"cursor", "cursor.cursor.tmp"},
      {"dir.d/cursor", "dir.d/cursor.cursor.tmp"},
  };
  for (const auto& [path, tmp] : cases) EXPECT_EQ(cursor_temp_path(path), tmp) << path;
}

// What the file adds to parse_cursor: white space around the number, an empty
// file, one value per file, UTF-8. Every case of parse_cursor's table is read
// from a file too, with white space around it.
TEST(ReadCursor, ContentTable) {
  struct Case {
    std::string content;
    std::optional<Cursor> value;  // absent with empty error: no cursor
    std::string_view error;
  };
  std::vector<Case> cases = {
      {" 42 \n", 42, ""},
      {"-7\n", -7, ""},
      {"\t\r\n 5\r\n", 5, ""},
      {"\xC2\xA0"
       "8\xE2\x80\x83",
       8, ""},  // no-break space, em space
      {"", {}, ""},
      {" \n\t", {}, ""},
      {"1\n2\n", {}, "invalid digit found in string"},
      {"\xFF"
       "1",
       {},
       "stream did not contain valid UTF-8"},
      {"1\xED\xA0\x80", {}, "stream did not contain valid UTF-8"},  // a surrogate
  };
  for (const auto& c : kParseCases) {
    std::string content(" ");  // appended, not `" " + text`: g++ 12 warns (-Wrestrict) at that
    content.append(c.text).append("\n");
    cases.push_back({std::move(content), c.value, c.error});
  }
  TempDir dir;
  const std::string path = dir / "cursor";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    put(path, c.content);
    const auto got = read_cursor(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ReadCursor, MissingFileIsNoCursorButADirectoryIsAnError) {
  TempDir dir;
  const auto missing = read_cursor(dir / "nope");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  fs::create_directory(dir / "sub");
  const auto directory = read_cursor(dir / "sub");
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message.find("os error"), std::string::npos);
}

TEST(WriteCursor, StoresDecimalAndOneLineFeed) {
  TempDir dir;
  const std::string path = dir / "cursor";
  const std::pair<Cursor, std::string_view> cases[] = {
      {42, "42\n"}, {-5, "-5\n"}, {0, "0\n"}, {INT64_MIN, "-9223372036854775808\n"}};
  for (const auto& [value, bytes] : cases) {
    ASSERT_TRUE(write_cursor(path, value));
    EXPECT_EQ(get(path), bytes);
    const auto back = read_cursor(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
  EXPECT_FALSE(fs::exists(dir / "cursor.cursor.tmp"));
}

TEST(WriteCursor, CreatesMissingDirectoriesAndRenamesTheTempFile) {
  TempDir dir;
  const std::string path = dir / "state/a/b/cursor";
  ASSERT_TRUE(write_cursor(path, 7));
  EXPECT_EQ(get(path), "7\n");
  EXPECT_FALSE(fs::exists(dir / "state/a/b/cursor.cursor.tmp"));
}

TEST(WriteCursor, OverwritesAStaleTempFile) {
  TempDir dir;
  put(dir / "seq.cursor.tmp", "garbage that is longer than the value\n");
  ASSERT_TRUE(write_cursor(dir / "seq.txt", 3));
  EXPECT_EQ(get(dir / "seq.txt"), "3\n");
}

// A write that fails leaves the old value in place and says why.
TEST(WriteCursor, FailureLeavesTheOldContent) {
  const struct {
    const char* name;
    void (*fault)(const TempDir& dir);
    std::string_view error;
    bool root_passes;  // root ignores directory permissions
  } cases[] = {
      {"a directory in the temporary file's place",
       [](const TempDir& dir) { fs::create_directory(dir / "cursor.cursor.tmp"); },
       "Is a directory (os error 21)", false},
      {"a read-only directory",
       [](const TempDir& dir) {
         fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Permission denied (os error 13)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_passes && ::geteuid() == 0) continue;
    TempDir dir;
    const std::string path = dir / "cursor";
    ASSERT_TRUE(write_cursor(path, 1));
    c.fault(dir);
    const auto failed = write_cursor(path, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(get(path), "1\n");
  }
}

// The rename is durable only once the directory holding the new name is
// synced: the file first, then (with the new name in place) its directory.
TEST(WriteCursor, SyncsTheFileThenTheDirectoryAfterTheRename) {
  const struct {
    const char* path;
    const char* synced_dir;  // relative to the test directory
  } cases[] = {{"cursor", ""}, {"state/a/cursor.txt", "state/a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    const std::string path = dir / c.path;
    std::string seen_at_directory_sync;
    test::FsyncRecorder recorder(0, [&](const test::FsyncCall& call) {
      if (call.directory) seen_at_directory_sync = get(path);
    });
    ASSERT_TRUE(write_cursor(path, 42));
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, cursor_temp_path(path));
    EXPECT_FALSE(calls[0].directory);
    EXPECT_EQ(fs::path(calls[1].path), fs::canonical(dir / c.synced_dir));
    EXPECT_TRUE(calls[1].directory);
    EXPECT_EQ(seen_at_directory_sync, "42\n");
  }
}

// A relative cursor path with no directory part syncs the working directory.
TEST(WriteCursor, BareFileNameSyncsTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir / "");
  test::FsyncRecorder recorder;
  const auto written = write_cursor("cursor", 5);
  fs::current_path(before);
  ASSERT_TRUE(written);
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].directory);
  EXPECT_EQ(fs::path(calls[1].path), fs::canonical(dir / ""));
}

// A failed directory sync fails the write (and so the flush, which is tried
// again when next due), although the new value is already in place.
TEST(WriteCursor, FailedDirectorySyncFailsTheWrite) {
  TempDir dir;
  const std::string path = dir / "cursor";
  test::FsyncRecorder recorder(EIO);
  const auto failed = write_cursor(path, 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Input/output error (os error 5)");

  const auto t0 = CursorFlusher::Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher f(cursor.writer(), 0, t0);
  f.record(10);
  f.periodic_flush(t0);
  cursor.settle();
  EXPECT_FALSE(cursor.writer().holds(10)) << "to be written again";
}

TEST(WriteCursor, ParentThatIsAFileFails) {
  TempDir dir;
  put(dir / "file", "x");
  EXPECT_FALSE(write_cursor(dir / "file/cursor", 1));
}

using Clock = CursorFlusher::Clock;

// A file the system cannot read (here a directory in its place: EISDIR, as
// EMFILE or EIO would be) is no reason to stop: the last value this process
// read or wrote stands in. What the operator writes between two connections
// is still read; content that is not a cursor is still an error.
TEST(CursorFile, UnreadableFileFallsBackToTheLastKnownValue) {
  TempDir dir;
  const std::string path = dir / "cursor";
  CursorFile file(path);

  fs::create_directory(path);
  auto first = file.load();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->known) << "nothing read or written yet";
  fs::remove(path);

  put(path, "12\n");  // the operator's edit
  auto edited = file.load();
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->cursor, 12);

  fs::remove(path);
  fs::create_directory(path);
  auto unreadable = file.load();
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->known);
  EXPECT_EQ(unreadable->cursor, 12);
  fs::remove(path);

  ASSERT_TRUE(file.store(40));
  fs::rename(path, dir / "moved");
  fs::create_directory(path);
  EXPECT_EQ(file.load()->cursor, 40) << "a written value counts as known";
  fs::remove(path);

  put(path, "forty\n");
  const auto bad = file.load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid digit found in string");
}

using Flush = CursorWriter::Flush;

// A value asked for while a write is under way waits for it and a newer one
// replaces it: the newest lands last, and no write lands after a newer one.
TEST(CursorWriter, WritesOneAtATimeAndOnlyTheNewestOfThoseThatWaited) {
  TempDir dir;
  const std::string path = dir / "cursor";
  test::FsyncStall stall;
  test::CursorWriting cursor(path);
  cursor.writer().write(1, Flush::kPeriodic);
  ASSERT_TRUE(stall.wait_held()) << "the write of 1 never reached its fsync";
  cursor.writer().write(2, Flush::kPeriodic);  // returns at once, the disk held
  cursor.writer().write(3, Flush::kFinal);
  EXPECT_TRUE(cursor.writer().holds(3));
  EXPECT_FALSE(cursor.writer().holds(2));
  stall.release();
  cursor.settle();
  EXPECT_EQ(get(path), "3\n");
  EXPECT_EQ(stall.calls().size(), 4u) << "1 and 3 written (two fsyncs each), 2 never";

  // The file learns what was written: it stands in when the file cannot be read.
  fs::rename(path, dir / "moved");
  fs::create_directory(path);
  const auto loaded = cursor.file().load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cursor, 3);
}

// At shutdown the write under way finishes (the writer's end waits for it)
// and one still waiting never starts.
TEST(CursorWriter, EndFinishesTheWriteUnderWayAndDropsTheWaitingOne) {
  TempDir dir;
  const std::string path = dir / "cursor";
  test::FsyncStall stall;
  auto cursor = std::make_unique<test::CursorWriting>(path);
  cursor->writer().write(1, Flush::kPeriodic);
  ASSERT_TRUE(stall.wait_held());
  cursor->writer().write(2, Flush::kPeriodic);
  std::atomic<bool> ended = false;
  std::thread end([&] {
    cursor.reset();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended) << "ended while its write was under way";
  stall.release();
  end.join();
  EXPECT_EQ(get(path), "1\n");
  EXPECT_EQ(stall.calls().size(), 2u);
}

TEST(CursorFlusher, PeriodicFlushWaitsForTheIntervalAndForAChange) {
  TempDir dir;
  const std::string path = dir / "cursor";
  const auto t0 = Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher f(cursor.writer(), 5, t0);

  f.periodic_flush(t0 + 1s);  // nothing recorded yet
  cursor.settle();
  EXPECT_FALSE(fs::exists(path));
  f.record(10);
  f.periodic_flush(t0 + 4999ms);  // not yet due
  cursor.settle();
  EXPECT_FALSE(fs::exists(path));
  f.periodic_flush(t0 + 5s);
  cursor.settle();
  EXPECT_EQ(get(path), "10\n");

  f.record(5);                // a lower seq replaces a higher one
  f.periodic_flush(t0 + 9s);  // the interval restarted at 5 s
  cursor.settle();
  EXPECT_EQ(get(path), "10\n");
  f.periodic_flush(t0 + 10s);
  cursor.settle();
  EXPECT_EQ(get(path), "5\n");
}

TEST(CursorFlusher, DueFlushWithoutChangeStillRestartsTheInterval) {
  TempDir dir;
  const std::string path = dir / "cursor";
  const auto t0 = Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher f(cursor.writer(), 5, t0);
  f.periodic_flush(t0 + 5s);  // due, nothing to write
  cursor.settle();
  f.record(1);
  f.periodic_flush(t0 + 6s);  // counted from 5 s: not due
  cursor.settle();
  EXPECT_FALSE(fs::exists(path));
  f.periodic_flush(t0 + 10s);
  cursor.settle();
  EXPECT_EQ(get(path), "1\n");
}

TEST(CursorFlusher, ZeroIntervalWritesOnlyChanges) {
  TempDir dir;
  const std::string path = dir / "cursor";
  const auto t0 = Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher f(cursor.writer(), 0, t0);
  f.record(1);
  f.periodic_flush(t0);
  cursor.settle();
  EXPECT_EQ(get(path), "1\n");
  put(path, "sentinel");
  f.periodic_flush(t0);  // unchanged: not written again
  cursor.settle();
  EXPECT_EQ(get(path), "sentinel");
  f.record(2);
  f.periodic_flush(t0 - 1s);  // a clock reading before last_flush counts as zero
  cursor.settle();
  EXPECT_EQ(get(path), "2\n");
}

TEST(CursorFlusher, FirstFlushOfAConnectionWritesEvenAnEqualValue) {
  TempDir dir;
  const std::string path = dir / "cursor";
  ASSERT_TRUE(write_cursor(path, 4));
  put(path, "4 ");
  const auto t0 = Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher f(cursor.writer(), 0, t0);
  f.record(4);
  f.periodic_flush(t0);
  cursor.settle();
  EXPECT_EQ(get(path), "4\n");
}

TEST(CursorFlusher, FinalFlushIgnoresTheIntervalButNotTheChange) {
  TempDir dir;
  const std::string path = dir / "cursor";
  const auto t0 = Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher never(cursor.writer(), UINT64_MAX, t0);
  never.record(9);
  never.periodic_flush(t0 + 1000h);
  cursor.settle();
  EXPECT_FALSE(fs::exists(path));
  never.final_flush();
  cursor.settle();
  EXPECT_EQ(get(path), "9\n");
  put(path, "sentinel");
  never.final_flush();  // already written
  cursor.settle();
  EXPECT_EQ(get(path), "sentinel");

  test::CursorWriting other(dir / "other");
  CursorFlusher nothing(other.writer(), 0, t0);
  nothing.final_flush();
  other.settle();
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(CursorFlusher, FailedWriteIsRetriedAtTheNextDueFlush) {
  TempDir dir;
  const std::string blocker = dir / "blocker";
  put(blocker, "x");  // a file where the cursor's directory should be
  const std::string path = blocker + "/cursor";
  const auto t0 = Clock::now();
  test::CursorWriting cursor(path);
  CursorFlusher f(cursor.writer(), 0, t0);
  f.record(3);
  f.periodic_flush(t0);
  cursor.settle();
  EXPECT_FALSE(cursor.writer().holds(3));
  fs::remove(blocker);
  f.periodic_flush(t0);
  cursor.settle();
  EXPECT_EQ(get(path), "3\n");
}

}  // namespace
}  // namespace driftwire
