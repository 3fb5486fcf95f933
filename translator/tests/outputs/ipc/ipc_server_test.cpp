#include "outputs/ipc/ipc_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/metrics.hpp"
#include "driftwire/wire/ipc_frame.hpp"
#include "ipc_test_server.hpp"
#include "outputs/ipc/ipc_listener.hpp"
#include "temp_dir.hpp"
#include "unix_client.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::Server;
using test::TempDir;
using test::UnixClient;

Event make_event(int i, std::size_t record_size = 40) {
  Event e;
  e.did = "did:plc:user" + std::to_string(i % 7);
  e.time_us = 1700000000000000 + i;
  switch (i % 3) {
    case 0:
      e.kind = EventKind::kCommit;
      e.commit = Commit{"3l" + std::to_string(i),
                        Operation::kCreate,
                        "app.bsky.feed.post",
                        "rk" + std::to_string(i),
                        "bafycid",
                        "{\"text\":\"" + std::string(record_size, 'a' + i % 26) + "\"}"};
      break;
    case 1:
      e.kind = EventKind::kIdentity;
      e.identity = Identity{i, e.did, "2024-01-01T00:00:00Z", "h\"andle\n.test"};
      break;
    default:
      e.kind = EventKind::kAccount;
      e.account = Account{i, e.did, "2024-01-01T00:00:00Z", false, "takendown"};
      break;
  }
  return e;
}

// The index of an event made by make_event, from its JSON.
int index_of(std::string_view json) {
  const auto at = json.find("\"time_us\":") + 10;
  return static_cast<int>(std::stoll(std::string(json.substr(at, 16))) - 1700000000000000);
}

void expect_events(UnixClient& c, int from, int to, std::size_t record_size = 40) {
  for (int i = from; i < to; ++i) {
    auto got = c.next();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(*got) << "connection closed before event " << i;
    ASSERT_EQ(**got, to_json(make_event(i, record_size))) << i;
  }
}

std::uint64_t lag_counter() {
  return metrics::events_dropped(metrics::DropReason::kIpcLag).value();
}

std::uint64_t oversized_counter() {
  return metrics::events_dropped(metrics::DropReason::kOversized).value();
}

TEST(IpcServer, TwoSubscribersGetTheSameFramesInOrder) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  Server server(path, 4096);
  UnixClient a(path), b(path);
  ASSERT_TRUE(server.wait_receivers(2));
  for (int i = 0; i < 500; ++i) server.sender().send(make_event(i));
  expect_events(a, 0, 500);
  expect_events(b, 0, 500);

  a.close();  // noticed at the next write to it; b must not notice anything
  for (int i = 500; i < 600; ++i) server.sender().send(make_event(i));
  expect_events(b, 500, 600);
  EXPECT_TRUE(server.wait_receivers(1));
  EXPECT_FALSE(server.end(0ms));
}

TEST(IpcServer, SubscriberSeesOnlyEventsAfterItWasAccepted) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  Server server(path, 64);
  server.sender().send(make_event(0));  // nobody connected: gone
  UnixClient early(path);
  ASSERT_TRUE(server.wait_receivers(1));
  for (int i = 1; i < 11; ++i) server.sender().send(make_event(i));
  UnixClient late(path);
  ASSERT_TRUE(server.wait_receivers(2));
  for (int i = 11; i < 21; ++i) server.sender().send(make_event(i));
  expect_events(early, 1, 21);
  expect_events(late, 11, 21);
}

// A subscriber that stops reading falls behind; when it reads again it is
// told of the loss, which is counted, and it continues with the oldest event
// still held. The reading subscriber meanwhile gets everything.
TEST(IpcServer, StalledSubscriberIsLaggedAndCountedWhileOthersGetEverything) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  constexpr std::size_t kCapacity = 16;
  constexpr int kEvents = 600;
  constexpr std::size_t kRecord = 16 * 1024;  // ~10 MB in all: far beyond the socket buffers
  Server server(path, kCapacity);
  UnixClient stalled(path, /*rcvbuf=*/4096);
  UnixClient reader(path);
  ASSERT_TRUE(server.wait_receivers(2));
  const std::uint64_t lag_before = lag_counter();

  for (int i = 0; i < kEvents; ++i) {
    server.sender().send(make_event(i, kRecord));
    expect_events(reader, i, i + 1, kRecord);  // paced: the reader never falls behind
  }

  std::vector<int> got;
  while (got.empty() || got.back() != kEvents - 1) {
    auto frame = stalled.next();
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_TRUE(*frame);
    const int i = index_of(**frame);
    ASSERT_EQ(**frame, to_json(make_event(i, kRecord)));
    got.push_back(i);
  }
  ASSERT_LT(got.size(), static_cast<std::size_t>(kEvents)) << "never lagged";
  // In send order with gaps where it lagged. How many gaps depends on how much
  // the kernel's send buffer took before the subscriber stalled, so only the
  // order and the count of missed events are fixed.
  for (std::size_t k = 1; k < got.size(); ++k) EXPECT_LT(got[k - 1], got[k]);
  EXPECT_EQ(lag_counter() - lag_before, static_cast<std::uint64_t>(kEvents) - got.size());
}

// An event too large for a frame must not cut anyone off: every subscriber
// skips it and gets the next one, and it is counted once, not per subscriber.
TEST(IpcServer, OversizedEventIsSkippedByEverySubscriberAndCountedOnce) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  Server server(path, 64);
  UnixClient a(path), b(path);
  ASSERT_TRUE(server.wait_receivers(2));
  const std::uint64_t before = oversized_counter();
  server.sender().send(make_event(0));
  server.sender().send(make_event(3, ipc::kMaxFrameBytes));  // JSON above the limit
  server.sender().send(make_event(1));
  for (UnixClient* c : {&a, &b}) expect_events(*c, 0, 2);
  EXPECT_EQ(oversized_counter() - before, 1u);
  EXPECT_EQ(server.sender().receiver_count(), 2u);
  server.sender().send(make_event(2));
  for (UnixClient* c : {&a, &b}) expect_events(*c, 2, 3);
}

TEST(IpcServer, ReplacesWhateverFileIsAtThePath) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  // A symbolic link is removed itself, dangling or not; its target stays.
  const Case cases[] = {
      {"stale socket",
       [](const std::string& p) {
         auto fd = open_ipc_listener(p);  // bound, then abandoned like a crashed run
         ASSERT_TRUE(fd);
         ::close(*fd);
       }},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "left over"; }},
      {"symlink to a regular file",
       [](const std::string& p) {
         std::ofstream(p + ".target") << "x";
         std::filesystem::create_symlink(p + ".target", p);
       }},
      {"dangling symlink",
       [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); }},
      {"symlink to a directory",
       [](const std::string& p) {
         std::filesystem::create_directory(p + ".target");
         std::filesystem::create_symlink(p + ".target", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "d.sock";
    c.make(path);
    const bool had_target = std::filesystem::exists(path + ".target");
    Server server(path, 8);
    UnixClient client(path);
    ASSERT_TRUE(server.wait_receivers(1));
    server.sender().send(make_event(5));
    expect_events(client, 5, 6);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(std::filesystem::exists(path + ".target"), had_target);
  }
}

TEST(IpcServer, AbstractSocketName) {
  const std::string name = std::string(1, '\0') + "driftwire-test-" + std::to_string(::getpid());
  Server server(name, 8);
  UnixClient client(name);
  ASSERT_TRUE(server.wait_receivers(1));
  server.sender().send(make_event(1));
  expect_events(client, 1, 2);
}

TEST(IpcServer, EndsWithTheErrorWhenThePathCannotBeUsed) {
  TempDir dir;
  const std::string abstract_107 = std::string(1, '\0') + std::string(107, 'n');
  struct Case {
    std::string path;
    std::string error;
  };
  std::filesystem::create_directory(dir / "dir");
  std::ofstream(dir / "a") << "keep";
  const Case cases[] = {
      {dir / "dir", "Is a directory (os error 21)"},
      {dir / "missing/d.sock", "No such file or directory (os error 2)"},
      {dir.path().string() + std::string("/a\0b", 4), "paths must not contain interior null bytes"},
      {dir / std::string(107 - dir.path().string().size(), 'p'),
       "path must be shorter than SUN_LEN"},
      {abstract_107 + "x", "abstract socket name must be shorter than SUN_LEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Server server(c.path, 8);
    auto end = server.end();
    ASSERT_TRUE(end) << "still running";
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().message, c.error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "dir"));
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));  // not cut at the NUL and removed
}

TEST(IpcServer, LongestPathsThatFitAreServed) {
  TempDir dir;
  const std::string longest = dir / std::string(106 - dir.path().string().size(), 'p');
  const std::string abstract = std::string(1, '\0') + std::to_string(::getpid()) +
                               std::string(107 - std::to_string(::getpid()).size(), 'n');
  for (const std::string& path : {longest, abstract}) {
    ASSERT_EQ(path.size(), path == longest ? 107u : 108u);
    Server server(path, 8);
    UnixClient client(path);
    ASSERT_TRUE(server.wait_receivers(1));
    server.sender().send(make_event(2));
    expect_events(client, 2, 3);
  }
}

}  // namespace
}  // namespace driftwire
