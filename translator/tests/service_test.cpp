// The real binary, started as a process: exit statuses, standard error, log
// lines in both formats, SIGINT, and a scrape of /metrics checked by promtool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "driftwire/version.hpp"
#include "test_support.hpp"

namespace driftwire {
namespace {

using test::Child;
using test::TempDir;
using test::translator_binary;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string config_text(const std::string& bind, const std::string& logging = "",
                        const std::string& extra = "") {
  return logging + "\n[translator]\nupstream_url = \"ws://127.0.0.1:9/xrpc/x\"\n" +
         "cursor_path = \"state/cursor\"\nipc_socket_path = \"run/dw.sock\"\n" + extra +
         "\n[translator.metrics]\nbind = \"" + bind + "\"\n";
}

// Only the shell's own lines, for tests that compare whole outputs.
const std::string kShellOnly =
    "[logging]\nlevel = \"info,driftwire_translator::upstream=off,"
    "driftwire_translator::ipc_server=off\"\n";

// A working directory with the directories the configuration names.
void prepare(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::create_directories(dir.path() / "state");
}

std::string local_bind() { return "127.0.0.1:" + std::to_string(test::free_port()); }

const std::string kVersionLine = std::string("driftwire-translator ") + kVersion + "\n";

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::string out;  // exact
  const char* err;  // substring
};

TEST(Service, CommandLineAndStartUpFailures) {
  TempDir dir;
  dir.write("bad.toml", "[translator]\nupstream_url = 1\n");
  dir.write("zero.toml", config_text(local_bind(), "", "broadcast_buffer = 0"));
  dir.write("huge.toml", config_text(local_bind(), "", "broadcast_buffer = 4294967297"));
  dir.write("no_bytes.toml", config_text(local_bind(), "", "broadcast_buffer_bytes = 0"));
  const ExitCase cases[] = {
      {"nothing", {}, {}, 2, "", "--config"},
      {"unknown option", {"--config", "x.toml", "--verbose"}, {}, 2, "", "--verbose"},
      {"positional", {"--config", "x.toml", "extra"}, {}, 2, "", "extra"},
      {"no value", {"--config"}, {}, 2, "", "--config"},
      {"twice", {"--config", "a", "--config", "b"}, {}, 2, "", "--config"},
      {"short form", {"-c", "a"}, {}, 2, "", "-c"},
      {"version", {"--version"}, {}, 0, kVersionLine, ""},
      {"-V", {"-V"}, {}, 0, kVersionLine, ""},
      {"missing file",
       {"--config", "missing.toml"},
       {},
       1,
       "",
       "Error: load config from missing.toml\n\nCaused by:\n    No such file or directory (os "
       "error 2)\n"},
      {"missing file from env",
       {},
       {{"DRIFTWIRE_CONFIG", "env.toml"}},
       1,
       "",
       "Error: load config from env.toml\n"},
      {"command line wins",
       {"--config=cli.toml"},
       {{"DRIFTWIRE_CONFIG", "env.toml"}},
       1,
       "",
       "Error: load config from cli.toml\n"},
      {"bad value",
       {"--config", "bad.toml"},
       {},
       1,
       "",
       "Error: load config from bad.toml\n\nCaused by:\n    TOML parse error at line 2, column "
       "16\n      |\n    2 | upstream_url = 1\n      |                ^\n    invalid type: "
       "integer `1`, expected a string\n"},
      {"zero buffer", {"--config", "zero.toml"}, {}, 1, "", "broadcast_buffer"},
      {"huge buffer", {"--config", "huge.toml"}, {}, 1, "", "broadcast_buffer"},
      {"no bytes buffer", {"--config", "no_bytes.toml"}, {}, 1, "", "broadcast_buffer_bytes is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(translator_binary(), c.args, c.env, dir.path());
    EXPECT_EQ(child.wait_exit(), c.status);
    if (std::string(c.name).ends_with("buffer")) {
      EXPECT_THAT(child.err(), StartsWith("Error: cannot create the event channel\n"));
      EXPECT_THAT(child.err(), HasSubstr(c.err));
      continue;
    }
    EXPECT_EQ(child.out(), c.out);  // nothing is logged before the configuration is loaded
    EXPECT_THAT(child.err(), HasSubstr(c.err));
    if (c.status == 2) {
      EXPECT_THAT(child.err(), HasSubstr("Usage: driftwire-translator --config <CONFIG>"));
    }
  }
}

TEST(Service, HelpGoesToStandardOutput) {
  TempDir dir;
  Child child(translator_binary(), {"--help"}, {}, dir.path());
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_THAT(child.out(), HasSubstr("driftwire translator"));
  EXPECT_THAT(child.out(), HasSubstr("Usage: driftwire-translator --config <CONFIG>"));
  EXPECT_THAT(child.out(), HasSubstr("DRIFTWIRE_CONFIG"));
  EXPECT_EQ(child.err(), "");
}

TEST(Service, SigintStopsWithStatusZero) {
  TempDir dir;
  const std::string bind = local_bind();
  prepare(dir);
  dir.write("c.toml", config_text(bind, kShellOnly));
  Child child(translator_binary(), {"--config", "c.toml"}, {{"NO_COLOR", "1"}}, dir.path());
  ASSERT_TRUE(child.wait_for_output("metrics endpoint listening")) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string out = child.out();
  EXPECT_THAT(
      out,
      MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                   "driftwire_translator: driftwire-translator starting "
                   "upstream=ws://127\\.0\\.0\\.1:9/xrpc/x ipc=run/dw\\.sock\n"
                   ".*Z  INFO driftwire_translator: metrics endpoint listening bind=\"" +
                   bind + "\"\n.*Z  INFO driftwire_translator: SIGINT received, shutting down\n"));
  EXPECT_THAT(out, Not(HasSubstr("task")));
  EXPECT_THAT(out, Not(HasSubstr("\x1b[")));
}

TEST(Service, TakenPortEndsTheMetricsTask) {
  TempDir dir;
  const std::string bind = local_bind();
  prepare(dir);
  dir.write("c.toml", config_text(bind));
  Child first(translator_binary(), {"--config", "c.toml"}, {}, dir.path());
  ASSERT_TRUE(first.wait_for_output("metrics endpoint listening")) << first.err();

  TempDir dir2;
  prepare(dir2);
  dir2.write("c.toml", config_text(bind, kShellOnly + "format = \"json\"\n"));
  Child second(translator_binary(), {"--config", "c.toml"}, {}, dir2.path());
  EXPECT_EQ(second.wait_exit(), 0);
  const std::string out = second.out();
  EXPECT_THAT(out,
              MatchesRegex("\\{\"timestamp\":\"[-0-9T:.]{26}Z\",\"level\":\"INFO\",\"fields\":\\{"
                           "\"message\":\"driftwire-translator starting\",\"upstream\":\"ws://"
                           "127\\.0\\.0\\.1:9/xrpc/x\",\"ipc\":\"run/dw\\.sock\"\\},\"target\":"
                           "\"driftwire_translator\"\\}\n"
                           "\\{\"timestamp\":\"[-0-9T:.]{26}Z\",\"level\":\"ERROR\",\"fields\":\\{"
                           "\"message\":\"task exited with error\",\"task\":\"metrics\",\"err\":"
                           "\"Address already in use \\(os error 98\\)\"\\},\"target\":"
                           "\"driftwire_translator\"\\}\n"));

  // Colours are on by default, even into a file.
  EXPECT_THAT(first.out(), HasSubstr("\x1b[32m INFO\x1b[0m"));
}

struct FilterCase {
  const char* name;
  std::string logging;
  std::map<std::string, std::string> env;
  bool starting_shown;
  std::string err;
  bool silent = false;  // nothing passes: not even the ERROR line
};

// The ERROR line of a taken port shows whether errors pass; the INFO
// start-up line whether info passes. A filter without any directive lets
// nothing through, also one from the environment that is set but empty.
TEST(Service, LogFilters) {
  const FilterCase cases[] = {
      {"warn", "[logging]\nlevel = \"warn\"", {}, false, ""},
      {"target prefix", "[logging]\nlevel = \"error,driftwire_translator=INFO\"", {}, true, ""},
      {"bad directive",
       "[logging]\nlevel = \"info,loud\"",
       {},
       true,
       "ignoring `loud`: error parsing level filter"},
      {"env overrides", "[logging]\nlevel = \"trace\"", {{"DRIFTWIRE_LOG", "error"}}, false, ""},
      {"bad env ignored",
       "[logging]\nlevel = \"info\"",
       {{"DRIFTWIRE_LOG", "error,loud"}},
       true,
       ""},
      {"off", "[logging]\nlevel = \"off\"", {}, false, "", true},
      {"empty env", "", {{"DRIFTWIRE_LOG", ""}}, false, "", true},
      {"only commas in env",
       "[logging]\nlevel = \"trace\"",
       {{"DRIFTWIRE_LOG", ",,"}},
       false,
       "",
       true},
  };
  TempDir holder;
  prepare(holder);
  const std::string bind = local_bind();
  holder.write("c.toml", config_text(bind));
  Child first(translator_binary(), {"--config", "c.toml"}, {}, holder.path());
  ASSERT_TRUE(first.wait_for_output("metrics endpoint listening")) << first.err();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    prepare(dir);
    dir.write("c.toml", config_text(bind, c.logging));
    Child child(translator_binary(), {"--config", "c.toml"}, c.env, dir.path());
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(child.out().find("driftwire-translator starting") != std::string::npos,
              c.starting_shown);
    if (c.silent) {
      EXPECT_EQ(child.out(), "");
    } else {
      EXPECT_THAT(child.out(), HasSubstr("task exited with error"));
    }
    if (c.err.empty()) {
      EXPECT_EQ(child.err(), "");
    } else {
      EXPECT_THAT(child.err(), StartsWith(c.err));
    }
  }
}

TEST(Service, MissingIpcDirectoryEndsTheIpcTask) {
  TempDir dir;
  dir.write("c.toml", config_text(local_bind()));  // no run/ directory
  Child child(translator_binary(), {"--config", "c.toml"}, {{"NO_COLOR", "1"}}, dir.path());
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_THAT(child.out(), HasSubstr(" ERROR driftwire_translator: task exited with error "
                                     "task=\"ipc_server\" err="));
  EXPECT_EQ(child.err(), "");
}

TEST(Service, ScrapePassesPromtool) {
  TempDir dir;
  prepare(dir);
  const std::string bind = local_bind();
  dir.write("c.toml", config_text(bind));
  Child child(translator_binary(), {"--config", "c.toml"}, {}, dir.path());
  ASSERT_TRUE(child.wait_for_output("metrics endpoint listening")) << child.err();

  const auto health = test::run_command("curl -s -i http://" + bind + "/health");
  EXPECT_THAT(health.output, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(health.output, EndsWith("\r\n\r\nupstream disconnected"));

  const auto scrape = test::run_command("curl -sf http://" + bind + "/metrics");
  ASSERT_EQ(scrape.status, 0) << scrape.output;
  // The relay address refuses connections: the upstream task keeps retrying.
  EXPECT_THAT(scrape.output,
              StartsWith("# HELP driftwire_translator_upstream_connected 1 if the translator "
                         "holds an upstream WS connection, else 0\n"
                         "# TYPE driftwire_translator_upstream_connected gauge\n"
                         "driftwire_translator_upstream_connected 0\n"));
  EXPECT_THAT(scrape.output, Not(HasSubstr("events_received")));
  const auto lint =
      test::run_command("curl -sf http://" + bind + "/metrics | promtool check metrics");
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace driftwire
