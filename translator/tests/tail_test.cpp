// driftwire-tail and the README's Python consumer, run as processes against a
// real IPC server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_test_server.hpp"
#include "test_support.hpp"

namespace driftwire {
namespace {

using test::Child;
using test::Server;
using test::TempDir;
using testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kTail = std::string(DW_BIN_DIR) + "/driftwire-tail";

// Events 0..: a commit of each collection below in turn, with an identity
// and an account event after every third commit.
const char* const kCollections[] = {"app.bsky.feed.post", "app.bsky.feed.like",
                                    "app.bsky.graph.follow", "app.bsky.graph.block"};

Event make_event(int i) {
  Event e;
  e.did = "did:plc:u" + std::to_string(i);
  e.time_us = 1700000000000000 + i;
  if (i % 4 == 3) {
    e.kind = EventKind::kIdentity;
    e.identity = Identity{i, e.did, "2024-01-01T00:00:00.000Z", "u.test"};
  } else if (i % 8 == 6) {
    e.kind = EventKind::kAccount;
    e.account = Account{i, e.did, "2024-01-01T00:00:00.000Z", true, std::nullopt};
  } else {
    e.kind = EventKind::kCommit;
    e.commit = Commit{"rev",
                      Operation::kCreate,
                      kCollections[i % 4],
                      "rk",
                      "bafy",
                      R"({"text":"a \"quoted\" {brace} text","n":[1,{"x":2}]})"};
  }
  return e;
}

TEST(DriftwireTail, PrintsEachKeptEventAsOneJsonLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> expected;  // indexes into make_event, sending 0..31
  };
  const Case cases[] = {
      {{"--count", "5"}, {0, 1, 2, 3, 4}},
      {{"--kind", "identity", "--count", "3"}, {3, 7, 11}},
      {{"--kind", "account", "--kind", "identity", "--count", "3"}, {3, 6, 7}},
      {{"--collection", "app.bsky.feed.like", "--count", "4"}, {1, 3, 5, 6}},
      {{"--collection", "app.bsky.graph.*", "--kind", "commit", "--count", "3"}, {2, 10, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    const std::string path = dir / "d.sock";
    Server server(path, 64);
    ASSERT_TRUE(server.wait_listening());
    std::vector<std::string> args = {"--socket", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child tail(kTail, args, {}, dir.path(), Child::Stdout::kPipe);
    ASSERT_TRUE(server.wait_receivers(1)) << tail.err();
    for (int i = 0; i < 32; ++i) server.sender().send(make_event(i));
    std::string expected;
    for (int i : c.expected) expected += to_json(make_event(i)) + "\n";
    EXPECT_EQ(tail.read_all(), expected);
    EXPECT_EQ(tail.wait_exit(), 0) << tail.err();
  }
}

TEST(DriftwireTail, SaysWhenItCannotConnect) {
  TempDir dir;
  Child tail(kTail, {"--socket", dir / "none.sock"}, {}, dir.path(), Child::Stdout::kPipe);
  EXPECT_EQ(tail.wait_exit(), 1);
  EXPECT_THAT(tail.err(), HasSubstr("cannot connect to " + (dir / "none.sock") +
                                    ": No such file or directory"));
}

TEST(DriftwireTail, SaysWhenTheServiceGoesAway) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  auto server = std::make_unique<Server>(path, 64);
  ASSERT_TRUE(server->wait_listening());
  Child tail(kTail, {"--socket", path}, {}, dir.path(), Child::Stdout::kPipe);
  ASSERT_TRUE(server->wait_receivers(1));
  server->sender().send(make_event(0));
  EXPECT_EQ(tail.read_line(), to_json(make_event(0)));
  server.reset();  // the process ending closes every connection
  EXPECT_EQ(tail.wait_exit(), 1);
  EXPECT_THAT(tail.err(), HasSubstr("the service closed the connection"));
}

TEST(DriftwireTail, EndsQuietlyWhenStdoutIsClosed) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  Server server(path, 64);
  ASSERT_TRUE(server.wait_listening());
  Child tail(kTail, {"--socket", path}, {}, dir.path(), Child::Stdout::kPipe);
  ASSERT_TRUE(server.wait_receivers(1));
  server.sender().send(make_event(0));
  EXPECT_EQ(tail.read_line(), to_json(make_event(0)));
  tail.close_stdout();  // as `| head -1` does
  for (int i = 1; i < 50 && server.sender().receiver_count() > 0; ++i) {
    server.sender().send(make_event(i));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tail.wait_exit(), 0);
  EXPECT_EQ(tail.err(), "");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PythonConsumer, ReadmeShowsTheTestedScript) {
  const std::string script = read_file(std::string(DW_SOURCE_DIR) + "/tools/examples/consume.py");
  ASSERT_FALSE(script.empty());
  EXPECT_THAT(read_file(std::string(DW_SOURCE_DIR) + "/README.md"),
              HasSubstr("```python\n" + script + "```\n"));
}

// The consumer shown in the README, byte for byte.
TEST(PythonConsumer, ReadsEveryFrame) {
  TempDir dir;
  const std::string path = dir / "d.sock";
  auto server = std::make_unique<Server>(path, 64);
  ASSERT_TRUE(server->wait_listening());
  Child py("/usr/bin/python3", {std::string(DW_SOURCE_DIR) + "/tools/examples/consume.py", path},
           {}, dir.path(), Child::Stdout::kPipe);
  ASSERT_TRUE(server->wait_receivers(1)) << py.err();
  for (int i = 0; i < 8; ++i) server->sender().send(make_event(i));
  EXPECT_EQ(py.read_line(), "commit did:plc:u0 app.bsky.feed.post");
  EXPECT_EQ(py.read_line(), "commit did:plc:u1 app.bsky.feed.like");
  EXPECT_EQ(py.read_line(), "commit did:plc:u2 app.bsky.graph.follow");
  EXPECT_EQ(py.read_line(), "identity did:plc:u3 -");
  EXPECT_EQ(py.read_line(), "commit did:plc:u4 app.bsky.feed.post");
  EXPECT_EQ(py.read_line(), "commit did:plc:u5 app.bsky.feed.like");
  EXPECT_EQ(py.read_line(), "account did:plc:u6 -");
  EXPECT_EQ(py.read_line(), "identity did:plc:u7 -");
  server.reset();
  EXPECT_EQ(py.wait_exit(), 0) << py.err();
}

}  // namespace
}  // namespace driftwire
