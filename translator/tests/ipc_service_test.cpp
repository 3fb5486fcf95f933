// The IPC server inside the real service process: its log lines, driftwire-tail
// connecting to it, and a socket path that cannot be used ending the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace driftwire {
namespace {

using test::Child;
using test::TempDir;
using test::translator_binary;
using ::testing::HasSubstr;

const std::filesystem::path kTail = std::filesystem::path(DW_BIN_DIR) / "driftwire-tail";

// Paths are relative to the directory each test starts its service in, and the metrics port is
// picked afresh on each call.
std::string config_text() {
  return "[logging]\nlevel = \"info,driftwire_translator::ipc_server=debug\"\n"
         "[translator]\nupstream_url = \"ws://127.0.0.1:9/xrpc/x\"\n"
         "cursor_path = \"state/cursor\"\nipc_socket_path = \"run/dw.sock\"\n"
         "[translator.metrics]\nbind = \"127.0.0.1:" +
         std::to_string(test::free_port()) + "\"\n";
}

TEST(IpcService, TailFollowsTheRunningServiceUntilItStops) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::create_directories(dir.path() / "state");
  dir.write("c.toml", config_text());
  Child service(translator_binary(), {"--config", "c.toml"}, {{"NO_COLOR", "1"}}, dir.path());
  // The tail starts after this line has appeared; started earlier, it could find no socket at
  // run/dw.sock.
  ASSERT_TRUE(service.wait_for_output(
      "INFO driftwire_translator::ipc_server: IPC socket listening path=run/dw.sock\n"))
      << service.out() << service.err();

  Child tail(kTail, {"--socket", "run/dw.sock"}, {}, dir.path());
  // SIGINT has to wait for the subscriber, or the service could be gone before the tail has a
  // connection to lose.
  ASSERT_TRUE(
      service.wait_for_output("INFO driftwire_translator::ipc_server: IPC subscriber connected"))
      << service.out() << tail.err();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
  // An orderly stop of the service still counts as a failure for the tail, hence status 1.
  EXPECT_EQ(tail.wait_exit(), 1);
  EXPECT_THAT(tail.err(), HasSubstr("driftwire-tail: the service closed the connection"));
}

TEST(IpcService, DirectoryAtTheSocketPathEndsTheService) {
  TempDir dir;
  // This makes dw.sock itself a directory, so no socket can be bound under that name.
  std::filesystem::create_directories(dir.path() / "run" / "dw.sock");
  std::filesystem::create_directories(dir.path() / "state");
  dir.write("c.toml", config_text());
  Child service(translator_binary(), {"--config", "c.toml"}, {{"NO_COLOR", "1"}}, dir.path());
  // No signal is sent: the service ends by itself and with status 0, so the log lines below are
  // what tells this from a normal stop.
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string out = service.out();
  EXPECT_THAT(out, HasSubstr("task exited with error"));
  EXPECT_THAT(out, HasSubstr("ipc_server"));
  EXPECT_THAT(out, HasSubstr("Is a directory (os error 21)"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "run" / "dw.sock"));
}

}  // namespace
}  // namespace driftwire
