// driftwire-tail following a NATS subject, against a real nats-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nats_test_server.hpp"
#include "test_support.hpp"

namespace driftwire {
namespace {

using test::NatsClient;
using test::NatsServer;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTail = std::string(DW_BIN_DIR) + "/driftwire-tail";

std::string event_json(int i) {
  const std::string kind = i % 3 == 2 ? "identity" : "commit";
  return R"({"did":"did:plc:u)" + std::to_string(i) + R"(","time_us":1,"kind":")" + kind + "\"}";
}

// Publishes events 0, 1, ... on dw.commit.x.y.z or dw.identity until `tail`
// has written `lines` lines (it may subscribe after the first ones went out).
std::vector<std::string> feed_until(NatsClient& client, test::Child& tail, std::size_t lines) {
  std::vector<std::string> got;
  for (int i = 0; got.size() < lines && i < 400; ++i) {
    const std::string subject = i % 3 == 2 ? "dw.identity" : "dw.commit.x.y.z";
    const std::string data = event_json(i);
    natsConnection_Publish(client.get(), subject.c_str(), data.data(),
                           static_cast<int>(data.size()));
    natsConnection_Flush(client.get());
    pollfd p{tail.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const std::string line = tail.read_line();
      if (line.empty()) break;
      got.push_back(line);
    }
  }
  return got;
}

TEST(DriftwireTailNats, PrintsTheDataOfEachMessageOnTheSubject) {
  NatsServer server({"--auth", "tail-s3cret"});
  NatsClient client(server.url(), "tail-s3cret");
  test::TempDir dir;
  test::Child tail(kTail, {"--nats", server.url(), "--subject", "dw.identity", "--count", "3"},
                   {{"DRIFTWIRE_NATS_TOKEN", "tail-s3cret"}}, dir.path(),
                   test::Child::Stdout::kPipe);
  const std::vector<std::string> got = feed_until(client, tail, 3);
  ASSERT_EQ(got.size(), 3u) << tail.err();
  for (const std::string& line : got) EXPECT_THAT(line, HasSubstr("\"kind\":\"identity\""));
  EXPECT_EQ(tail.wait_exit(), 0) << tail.err();
}

TEST(DriftwireTailNats, FiltersApplyAsOnTheSocket) {
  NatsServer server;
  NatsClient client(server.url());
  test::TempDir dir;
  test::Child tail(
      kTail, {"--nats", server.url(), "--subject", "dw.>", "--kind", "identity", "--count", "2"},
      {}, dir.path(), test::Child::Stdout::kPipe);
  const std::vector<std::string> got = feed_until(client, tail, 2);
  ASSERT_EQ(got.size(), 2u) << tail.err();
  for (const std::string& line : got) EXPECT_THAT(line, HasSubstr("\"kind\":\"identity\""));
  EXPECT_EQ(tail.wait_exit(), 0);
}

TEST(DriftwireTailNats, RefusalsAndFailures) {
  NatsServer server({"--auth", "right"});
  test::TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--nats", "nats://user:pw-s3cret@127.0.0.1:1"},
       2,
       "\"nats://***:***@127.0.0.1:1\" carries a user or password"},
      {{"--nats", "127.0.0.1:4222"}, 2, "does not start with nats:// or tls://"},
      {{"--nats", server.url()},
       1,
       "cannot connect to NATS at " + server.url() + ": Authorization Violation"},
      {{"--nats", "nats://127.0.0.1:" + std::to_string(test::free_port())},
       1,
       "cannot connect to NATS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::Child tail(kTail, c.args, {}, dir.path(), test::Child::Stdout::kPipe);
    EXPECT_EQ(tail.wait_exit(), c.status);
    EXPECT_THAT(tail.err(), HasSubstr(c.message));
    EXPECT_THAT(tail.err(), Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace driftwire
