#include "shell/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/error_report.hpp"
#include "temp_dir.hpp"

namespace driftwire {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRequired = R"(
[translator]
upstream_url = "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos"
cursor_path = "state/cursor"
ipc_socket_path = "run/driftwire.sock"
)";

TEST(ParseConfig, RequiredKeysAloneGiveEveryDefault) {
  auto got = parse_config(kRequired);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->logging.level, "info");
  EXPECT_EQ(got->logging.format, "pretty");
  const TranslatorSection& t = got->translator;
  EXPECT_EQ(t.upstream_url, "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos");
  EXPECT_EQ(t.cursor_path, "state/cursor");
  EXPECT_EQ(t.ipc_socket_path, "run/driftwire.sock");
  EXPECT_EQ(t.cursor_flush_secs, 5u);
  EXPECT_EQ(t.reconnect_min_delay_ms, 500u);
  EXPECT_EQ(t.reconnect_max_delay_ms, 30000u);
  EXPECT_TRUE(t.wanted_collections.empty());
  EXPECT_EQ(t.broadcast_buffer, 10000u);
  EXPECT_EQ(t.broadcast_buffer_bytes, 268435456u);
  EXPECT_EQ(t.handshake_timeout_secs, 30u);
  EXPECT_EQ(t.idle_timeout_secs, 60u);
  EXPECT_EQ(t.metrics.bind, "127.0.0.1:9001");
  EXPECT_EQ(t.websocket.bind, std::nullopt);  // the WebSocket endpoint is off
  EXPECT_EQ(t.websocket.max_subscribers, 1000u);
  EXPECT_EQ(t.websocket.ping_timeout_secs, 60u);
  EXPECT_EQ(t.websocket.max_pending, 1000u);
  EXPECT_EQ(t.websocket.max_pending_per_address, 64u);
  EXPECT_EQ(t.websocket.max_subscribers_per_address, 100u);
  EXPECT_EQ(t.websocket.unlimited_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(t.websocket.request_timeout_secs, 10u);
  EXPECT_EQ(t.websocket.send_buffer_bytes, 262144u);
}

TEST(ParseConfig, EveryKeySet) {
  auto got = parse_config(R"(
top_level_noise = [1, 2]
[logging]
level = "warn,driftwire_translator::upstream=debug"
format = "json"
[translator]
upstream_url = "ws://127.0.0.1:1/x"
cursor_path = "/var/lib/dw/cursor"
cursor_flush_secs = 0
reconnect_min_delay_ms = 40000
reconnect_max_delay_ms = 10
wanted_collections = ["app.bsky.feed.post", "app.bsky.feed.post"]
ipc_socket_path = ""
broadcast_buffer = 1
broadcast_buffer_bytes = 4096
handshake_timeout_secs = 7
idle_timeout_secs = 8
reconect_max_delay_ms = 1
metrics = { bind = "[::1]:9100", other = true }
[translator.websocket]
bind = "127.0.0.1:6008"
max_subscribers = 3
ping_timeout_secs = 0
max_pending = 4
max_pending_per_address = 5
max_subscribers_per_address = 6
unlimited_addresses = ["10.0.0.1", "2001:db8::1"]
request_timeout_secs = 7
send_buffer_bytes = 0
)");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->logging.level, "warn,driftwire_translator::upstream=debug");
  EXPECT_EQ(got->logging.format, "json");
  const TranslatorSection& t = got->translator;
  EXPECT_EQ(t.cursor_flush_secs, 0u);
  EXPECT_EQ(t.reconnect_min_delay_ms, 40000u);  // not checked against the maximum
  EXPECT_EQ(t.reconnect_max_delay_ms, 10u);     // the misspelt key left it alone
  EXPECT_EQ(t.wanted_collections,
            (std::vector<std::string>{"app.bsky.feed.post", "app.bsky.feed.post"}));
  EXPECT_EQ(t.ipc_socket_path, "");
  EXPECT_EQ(t.broadcast_buffer, 1u);
  EXPECT_EQ(t.broadcast_buffer_bytes, 4096u);
  EXPECT_EQ(t.handshake_timeout_secs, 7u);
  EXPECT_EQ(t.idle_timeout_secs, 8u);
  EXPECT_EQ(t.metrics.bind, "[::1]:9100");
  EXPECT_EQ(t.websocket.bind, "127.0.0.1:6008");
  EXPECT_EQ(t.websocket.max_subscribers, 3u);
  EXPECT_EQ(t.websocket.ping_timeout_secs, 0u);
  EXPECT_EQ(t.websocket.max_pending, 4u);
  EXPECT_EQ(t.websocket.max_pending_per_address, 5u);
  EXPECT_EQ(t.websocket.max_subscribers_per_address, 6u);
  EXPECT_EQ(t.websocket.unlimited_addresses, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(t.websocket.request_timeout_secs, 7u);
  EXPECT_EQ(t.websocket.send_buffer_bytes, 0u);
}

struct GoodCase {
  const char* name;
  std::string text;
  std::string bind;
  std::string format;
};

TEST(ParseConfig, TablesAndFormats) {
  const GoodCase cases[] = {
      {"empty metrics table", kRequired + "[translator.metrics]\n", "127.0.0.1:9001", "pretty"},
      {"metrics header", kRequired + "[translator.metrics]\nbind = \"0.0.0.0:1\"\n", "0.0.0.0:1",
       "pretty"},
      {"metrics at top level is ignored", kRequired + "[metrics]\nbind = \"0.0.0.0:1\"\n",
       "127.0.0.1:9001", "pretty"},
      {"JSON in capitals is text", "[logging]\nformat = \"JSON\"\n" + kRequired, "127.0.0.1:9001",
       "JSON"},
      {"byte-order mark", "\xef\xbb\xbf" + kRequired, "127.0.0.1:9001", "pretty"},
      {"empty list", kRequired + "wanted_collections = []\n", "127.0.0.1:9001", "pretty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->translator.metrics.bind, c.bind);
    EXPECT_EQ(got->logging.format, c.format);
    EXPECT_TRUE(got->translator.wanted_collections.empty());
  }
}

struct BadCase {
  const char* name;
  std::string text;
  std::string error;  // the whole message when it has no position, else its last line
};

TEST(ParseConfig, RejectsWithTheReadersMessage) {
  const BadCase cases[] = {
      {"no translator", "[logging]\nlevel = \"info\"\n", "missing field `translator`"},
      {"both missing: first reported", "[translator]\ncursor_path = \"c\"\n",
       "missing field `upstream_url`"},
      {"cursor_path missing", "[translator]\nupstream_url = \"u\"\nipc_socket_path = \"s\"\n",
       "missing field `cursor_path`"},
      {"ipc missing", "[translator]\nupstream_url = \"u\"\ncursor_path = \"c\"\n",
       "missing field `ipc_socket_path`"},
      {"negative buffer", kRequired + "broadcast_buffer = -1\n",
       "invalid value: integer `-1`, expected usize"},
      {"float flush", kRequired + "cursor_flush_secs = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"string delay", kRequired + "reconnect_min_delay_ms = \"5\"\n",
       "invalid type: string \"5\", expected u64"},
      {"bool timeout", kRequired + "idle_timeout_secs = true\n",
       "invalid type: boolean `true`, expected u64"},
      {"whole float", kRequired + "cursor_flush_secs = 2.0\n",
       "invalid type: floating point `2.0`, expected u64"},
      {"mixed list", kRequired + "wanted_collections = [\"a.b.c\", 5]\n",
       "invalid type: integer `5`, expected a string"},
      {"list not array", kRequired + "wanted_collections = \"a.b.c\"\n",
       "invalid type: string \"a.b.c\", expected a sequence"},
      {"url not string", "[translator]\nupstream_url = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"path not string", "[translator]\ncursor_path = [\"x\"]\n",
       "invalid type: sequence, expected path string"},
      {"logging not table", "logging = \"x\"\n" + kRequired,
       "invalid type: string \"x\", expected struct Logging"},
      {"translator not table", "translator = 1\n",
       "invalid type: integer `1`, expected struct Translator"},
      {"metrics not table", kRequired + "metrics = \"127.0.0.1:1\"\n",
       "invalid type: string \"127.0.0.1:1\", expected struct Metrics"},
      {"bind not string", kRequired + "metrics = { bind = 9001 }\n",
       "invalid type: integer `9001`, expected a string"},
      {"websocket not table", kRequired + "websocket = true\n",
       "invalid type: boolean `true`, expected struct WebSocket"},
      {"negative subscribers", kRequired + "websocket = { max_subscribers = -1 }\n",
       "invalid value: integer `-1`, expected u64"},
      {"unlimited address not an address",
       kRequired + "websocket = { unlimited_addresses = [\"::1\", \"localhost\"] }\n",
       "invalid value: `localhost`, expected an IP address"},
      {"request timeout 0", kRequired + "websocket = { request_timeout_secs = 0 }\n",
       "invalid value: integer `0`, expected 1 to 86400"},
      {"send buffer too large", kRequired + "websocket = { send_buffer_bytes = 1073741825 }\n",
       "invalid value: integer `1073741825`, expected 0 to 1073741824"},
      {"level not string", "[logging]\nlevel = {}\n" + kRequired,
       "invalid type: map, expected a string"},
      {"duplicate in table", kRequired + "cursor_path = \"again\"\n",
       "duplicate key `cursor_path` in table `translator`"},
      {"duplicate in root", "a = 1\na = 2\n" + kRequired, "duplicate key `a` in document root"},
      {"duplicate table", kRequired + kRequired, "duplicate key `translator` in document root"},
      {"duplicate in nested table",
       kRequired + "[translator.metrics]\nbind = \"a\"\nbind = \"b\"\n",
       "duplicate key `bind` in table `translator.metrics`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    ASSERT_FALSE(got);
    const std::string& e = got.error();
    if (e.starts_with("TOML parse error at line ")) {
      EXPECT_EQ(e.substr(e.rfind('\n') + 1), c.error) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
}

TEST(ParseConfig, PositionAndExcerpt) {
  auto got = parse_config(kRequired + "cursor_flush_secs = 1.5\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "TOML parse error at line 6, column 21\n"
            "  |\n"
            "6 | cursor_flush_secs = 1.5\n"
            "  |                     ^^^\n"
            "invalid type: floating point `1.5`, expected u64");

  auto syntax = parse_config("[translator]\nupstream_url = \n");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error(), StartsWith("TOML parse error at line 2, column "));
  EXPECT_THAT(syntax.error(), HasSubstr("\n2 | upstream_url = \n"));
}

TEST(ParseConfig, InvalidUtf8) {
  auto got = parse_config(kRequired + "# \xff\xfe\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "stream did not contain valid UTF-8");
}

TEST(ParseConfig, NatsTable) {
  auto off = parse_config(kRequired);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->translator.nats);  // no table: no NATS

  auto defaults = parse_config(kRequired + "[translator.nats]\n");
  ASSERT_TRUE(defaults) << defaults.error();
  ASSERT_TRUE(defaults->translator.nats);
  const NatsSettings& d = *defaults->translator.nats;
  EXPECT_EQ(d.url, "nats://127.0.0.1:4222");
  EXPECT_EQ(d.subject_prefix, "driftwire");
  EXPECT_FALSE(d.jetstream);
  EXPECT_EQ(d.stream, "DRIFTWIRE");
  EXPECT_EQ(d.max_age_hours, 24u);
  EXPECT_EQ(d.max_bytes, 0u);
  EXPECT_EQ(d.replicas, 1u);
  EXPECT_EQ(d.duplicate_window_secs, 120u);
  EXPECT_EQ(d.credentials_file, "");
  EXPECT_EQ(d.tls_ca_file, "");

  auto all = parse_config(kRequired + R"([translator.nats]
url = "tls://a:1, tls://b:2"
subject_prefix = "org.dw"
jetstream = true
stream = "EVENTS"
max_age_hours = 0
max_bytes = 9223372036854775807
replicas = 5
duplicate_window_secs = 1
credentials_file = "/etc/dw.creds"
tls_ca_file = "ca.pem"
unknown = 1
)");
  ASSERT_TRUE(all) << all.error();
  const NatsSettings& n = *all->translator.nats;
  EXPECT_EQ(n.url, "tls://a:1, tls://b:2");
  EXPECT_EQ(n.subject_prefix, "org.dw");
  EXPECT_TRUE(n.jetstream);
  EXPECT_EQ(n.stream, "EVENTS");
  EXPECT_EQ(n.max_age_hours, 0u);
  EXPECT_EQ(n.max_bytes, 9223372036854775807u);
  EXPECT_EQ(n.replicas, 5u);
  EXPECT_EQ(n.duplicate_window_secs, 1u);
  EXPECT_EQ(n.credentials_file, "/etc/dw.creds");
  EXPECT_EQ(n.tls_ca_file, "ca.pem");
}

TEST(ParseConfig, NatsTableChecks) {
  const std::string t = kRequired + "[translator.nats]\n";
  const BadCase cases[] = {
      {"not a table", kRequired + "nats = true\n",
       "invalid type: boolean `true`, expected struct Nats"},
      {"jetstream", t + "jetstream = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"prefix wildcard", t + "subject_prefix = \"dw.>\"\n",
       "invalid subject prefix: expected dot-separated tokens without spaces, '*' or '>'"},
      {"prefix empty", t + "subject_prefix = \"\"\n",
       "invalid subject prefix: expected dot-separated tokens without spaces, '*' or '>'"},
      {"stream dot", t + "stream = \"A.B\"\n",
       "invalid stream name: expected 1 to 255 printable characters without spaces, '.', '*', "
       "'>', '/' or '\\'"},
      {"no replicas", t + "replicas = 0\n", "invalid value: integer `0`, expected 1 to 5"},
      {"too many replicas", t + "replicas = 6\n", "invalid value: integer `6`, expected 1 to 5"},
      {"negative bytes", t + "max_bytes = -1\n", "invalid value: integer `-1`, expected u64"},
      {"age overflows", t + "max_age_hours = 2562048\n",
       "invalid value: integer `2562048`, expected 0 to 2562047"},
      {"no window", t + "duplicate_window_secs = 0\n",
       "invalid value: integer `0`, expected 1 to 9223369200"},
      {"window above age", t + "max_age_hours = 1\nduplicate_window_secs = 3601\n",
       "duplicate_window_secs must not exceed max_age_hours"},
      {"bad url", t + "url = \"localhost:4222\"\n",
       "invalid translator.nats.url at line 7: NATS server URL \"localhost:4222\" does not start "
       "with nats:// or tls://"},
      {"secret in url", t + "url = \"nats://me:s3cret@localhost:4222\"\n",
       "invalid translator.nats.url at line 7: NATS server URL \"nats://***:***@localhost:4222\" "
       "carries a user or password; give secrets through DRIFTWIRE_NATS_TOKEN, DRIFTWIRE_NATS_USER "
       "and DRIFTWIRE_NATS_PASSWORD, or credentials_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    ASSERT_FALSE(got);
    const std::string& e = got.error();
    if (e.starts_with("TOML parse error at line ")) {
      EXPECT_EQ(e.substr(e.rfind('\n') + 1), c.error) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
}

TEST(ParseConfig, EventLogTable) {
  auto off = parse_config(kRequired);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->translator.event_log);

  auto defaults = parse_config(kRequired + "[translator.event_log]\n");
  ASSERT_TRUE(defaults) << defaults.error();
  ASSERT_TRUE(defaults->translator.event_log);
  EXPECT_EQ(defaults->translator.event_log->path, "state/events");
  EXPECT_EQ(defaults->translator.event_log->retention, std::chrono::hours(24));
  EXPECT_EQ(defaults->translator.event_log->max_bytes, 10'000'000'000u);

  auto set = parse_config(kRequired +
                          "[translator.event_log]\npath = \"/var/log/x\"\nretention_hours = 0.5\n"
                          "max_bytes = 1_000\n");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->translator.event_log->path, "/var/log/x");
  EXPECT_EQ(set->translator.event_log->retention, std::chrono::minutes(30));
  EXPECT_EQ(set->translator.event_log->max_bytes, 1000u);

  const std::string t = kRequired + "[translator.event_log]\n";
  const BadCase cases[] = {
      {"not a table", kRequired + "event_log = 1\n",
       "invalid type: integer `1`, expected struct EventLog"},
      {"no retention", t + "retention_hours = 0\n",
       "invalid value: `0`, expected a number of hours above 0 and up to 2562047"},
      {"negative retention", t + "retention_hours = -1.5\n",
       "invalid value: `-1.5`, expected a number of hours above 0 and up to 2562047"},
      {"retention text", t + "retention_hours = \"24\"\n",
       "invalid type: string \"24\", expected a number of hours"},
      {"no bytes", t + "max_bytes = 0\n",
       "invalid value: integer `0`, expected 1 to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    ASSERT_FALSE(got);
    const std::string& e = got.error();
    EXPECT_EQ(e.substr(e.rfind('\n') + 1), c.error) << e;
  }
}

TEST(ParseConfig, VerifyTable) {
  auto defaults = parse_config(kRequired);
  ASSERT_TRUE(defaults) << defaults.error();
  const VerifySettings& d = defaults->translator.verify;
  EXPECT_EQ(d.mode, VerifyMode::kOff);
  EXPECT_EQ(d.plc_url, "https://plc.directory");
  EXPECT_EQ(d.on_unverifiable, OnUnverifiable::kPass);
  EXPECT_EQ(d.key_cache_entries, 100000u);
  EXPECT_EQ(d.key_cache_ttl_secs, 3600u);
  EXPECT_EQ(d.did_web_authority_for_tests, "");

  auto set =
      parse_config(kRequired +
                   "[translator.verify]\nmode = \"full\"\nplc_url = \"http://127.0.0.1:2582/\"\n"
                   "on_unverifiable = \"drop\"\nkey_cache_entries = 10\n"
                   "key_cache_ttl_secs = 60\ndid_web_authority_for_tests = \"127.0.0.1:1\"\n");
  ASSERT_TRUE(set) << set.error();
  const VerifySettings& v = set->translator.verify;
  EXPECT_EQ(v.mode, VerifyMode::kFull);
  EXPECT_EQ(v.plc_url, "http://127.0.0.1:2582/");
  EXPECT_EQ(v.on_unverifiable, OnUnverifiable::kDrop);
  EXPECT_EQ(v.key_cache_entries, 10u);
  EXPECT_EQ(v.key_cache_ttl_secs, 60u);
  EXPECT_EQ(v.did_web_authority_for_tests, "") << "no file sets the test-only key";
  EXPECT_EQ(parse_config(kRequired + "verify = { mode = \"tree\" }\n")->translator.verify.mode,
            VerifyMode::kTree);

  const std::string t = kRequired + "[translator.verify]\n";
  const BadCase cases[] = {
      {"not a table", kRequired + "verify = \"full\"\n",
       "invalid type: string \"full\", expected struct Verify"},
      {"unknown mode", t + "mode = \"Full\"\n",
       "invalid value: `Full`, expected one of `off`, `tree`, `full`"},
      {"mode not text", t + "mode = true\n", "invalid type: boolean `true`, expected a string"},
      {"unknown policy", t + "on_unverifiable = \"reject\"\n",
       "invalid value: `reject`, expected one of `pass`, `drop`"},
      {"plc over ws", t + "plc_url = \"wss://plc.example\"\n",
       "invalid value: `wss://plc.example` (scheme is not http or https), expected an http:// or "
       "https:// URL"},
      {"plc with query", t + "plc_url = \"https://plc.example/?x=1\"\n",
       "invalid value: `https://plc.example/?x=1` (a query or fragment), expected an http:// or "
       "https:// URL"},
      {"plc without host", t + "plc_url = \"https:///x\"\n",
       "invalid value: `https:///x` (no host), expected an http:// or https:// URL"},
      {"no cache", t + "key_cache_entries = 0\n",
       "invalid value: integer `0`, expected 1 to 10000000"},
      {"no ttl", t + "key_cache_ttl_secs = 0\n",
       "invalid value: integer `0`, expected 1 to 31536000"},
      {"negative ttl", t + "key_cache_ttl_secs = -5\n",
       "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    ASSERT_FALSE(got);
    const std::string& e = got.error();
    EXPECT_EQ(e.substr(e.rfind('\n') + 1), c.error) << e;
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    return tmp_.write(name, text);
  }
  test::TempDir tmp_;
  const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(LoadConfig, ReadsAFile) {
  auto got = load_config(write("ok.toml", kRequired));
  ASSERT_TRUE(got) << format_error_report(got.error());
  EXPECT_EQ(got->translator.ipc_socket_path, "run/driftwire.sock");
}

TEST_F(LoadConfig, CommittedExampleLoads) {
  auto got = load_config(std::filesystem::path(DW_SOURCE_DIR) / "config" / "example.toml");
  ASSERT_TRUE(got) << format_error_report(got.error());
  EXPECT_EQ(got->translator.upstream_url,
            "ws://127.0.0.1:2480/xrpc/com.atproto.sync.subscribeRepos");
  EXPECT_EQ(got->translator.metrics.bind, "127.0.0.1:9001");
  EXPECT_EQ(got->translator.websocket.bind, "127.0.0.1:6008");
}

TEST_F(LoadConfig, ErrorsNameThePathAndCarryOneCause) {
  const auto missing = dir_ / "missing.toml";
  auto got = load_config(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "load config from " + missing.string());
  EXPECT_EQ(got.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});

  auto dir = load_config(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});

  auto bad = load_config(write("bad.toml", "\xc3\x28"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().causes, std::vector<std::string>{"stream did not contain valid UTF-8"});
}

TEST_F(LoadConfig, NonUtf8PathShownWithReplacementCharacter) {
  auto got = load_config(dir_ / "bad\xff.toml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "load config from " + (dir_ / "bad\xef\xbf\xbd.toml").string());
}

TEST(CheckBroadcastBuffer, Bounds) {
  EXPECT_TRUE(check_broadcast_buffer(1, 1));
  EXPECT_TRUE(check_broadcast_buffer(kMaxBroadcastBuffer, UINT64_MAX));
  EXPECT_FALSE(check_broadcast_buffer(0, 1));
  EXPECT_FALSE(check_broadcast_buffer(kMaxBroadcastBuffer + 1, 1));
  EXPECT_FALSE(check_broadcast_buffer(UINT64_MAX, 1));
  EXPECT_FALSE(check_broadcast_buffer(1, 0));
}

TEST(ErrorReport, Layout) {
  EXPECT_EQ(format_error_report(Error{"boom", {}}), "Error: boom\n");
  EXPECT_EQ(format_error_report(Error{"load config from x", {"line 1\nline 2"}}),
            "Error: load config from x\n\nCaused by:\n    line 1\n    line 2\n");
  EXPECT_EQ(format_error_report(Error{"outer", {"a", "b\nc"}}),
            "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n");
}

}  // namespace
}  // namespace driftwire
