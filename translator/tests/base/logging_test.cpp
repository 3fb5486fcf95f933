/*
 * Pins down two halves of logging: which records a filter text lets through, and the exact bytes a
 * record becomes. The filter tests parse a directive list, build a Filter from it and ask about a
 * level and target. The format tests write one record at a fixed time as plain text, coloured text
 * or JSON and compare the whole line. Apart from the last test, nothing here touches process-wide
 * logging state.
 */
#include "base/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log_filter.hpp"
#include "base/log_format.hpp"

namespace driftwire::log {
namespace {

constexpr std::string_view kUp = kTargetUpstream;
constexpr std::string_view kMain = kTargetMain;
constexpr std::string_view kIpc = kTargetIpc;

struct FilterCase {
  const char* spec;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(Filter, Directives) {
  // Levels may be words in any letter case or digits: "3" behaves as info and "5" lets trace
  // through, while "0" silences like "off". Empty pieces between commas and spaces around names
  // are skipped. A target also covers the targets nested below it, so "driftwire_translator"
  // reaches the upstream and ipc_server ones, but not "tls".
  const FilterCase cases[] = {
      {"info", Level::kInfo, kMain, true},
      {"info", Level::kError, kIpc, true},
      {"info", Level::kDebug, kUp, false},
      {"INFO", Level::kInfo, kMain, true},
      {"Warn", Level::kInfo, kMain, false},
      {"3", Level::kInfo, kMain, true},
      {"3", Level::kDebug, kMain, false},
      {"5", Level::kTrace, kMain, true},
      {"0", Level::kError, kMain, false},
      {"off", Level::kError, kMain, false},
      {"", Level::kError, kMain, false},
      {"bogus", Level::kError, kMain, false},
      {",,info,", Level::kInfo, kMain, true},
      {"warn,driftwire_translator::upstream=debug", Level::kDebug, kUp, true},
      {"warn,driftwire_translator::upstream=debug", Level::kTrace, kUp, false},
      {"warn,driftwire_translator::upstream=debug", Level::kInfo, kMain, false},
      {"warn,driftwire_translator::upstream=debug", Level::kWarn, kIpc, true},
      // The longest matching target wins, whatever the order.
      {"driftwire_translator::upstream=error,driftwire_translator=trace", Level::kWarn, kUp, false},
      {"driftwire_translator::upstream=error,driftwire_translator=trace", Level::kTrace, kIpc,
       true},
      {"driftwire_translator=off,info", Level::kError, kIpc, false},
      {"driftwire_translator=off,info", Level::kInfo, "tls", true},
      // Without a level-only directive, unmatched targets get nothing.
      {"driftwire_translator::ipc_server=info", Level::kError, kMain, false},
      {" info , driftwire_translator = debug ", Level::kDebug, kUp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    // An invalid spec such as "bogus" still yields a usable filter: it has no directives, so
    // nothing passes.
    const ParsedFilter parsed = parse_filter(c.spec);
    EXPECT_EQ(Filter(parsed.directives).enabled(c.level, c.target), c.passes);
  }
}

TEST(Filter, InvalidDirectivesAreReportedAndSkipped) {
  // Only "info" is valid here. The other four come back in the order written, each with its text
  // unchanged and a message: an unknown level, an unknown level after a target, an empty target,
  // and a number above the accepted range.
  const ParsedFilter parsed = parse_filter("info,loud,driftwire_translator=verbose,=warn,6");
  ASSERT_EQ(parsed.invalid.size(), 4u);
  EXPECT_EQ(parsed.invalid[0].first, "loud");
  EXPECT_THAT(parsed.invalid[0].second, ::testing::StartsWith("error parsing level filter"));
  EXPECT_EQ(parsed.invalid[1].first, "driftwire_translator=verbose");
  EXPECT_THAT(parsed.invalid[1].second, ::testing::StartsWith("error parsing level filter"));
  EXPECT_EQ(parsed.invalid[2].first, "=warn");
  EXPECT_EQ(parsed.invalid[3].first, "6");
  // The bad directives leave the good one in force: info passes and debug doesn't.
  const Filter f(parsed.directives);
  EXPECT_TRUE(f.enabled(Level::kInfo, kMain));
  EXPECT_FALSE(f.enabled(Level::kDebug, kMain));
}

std::string line(const LineFormat& format, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  std::string out;
  // The time is in microseconds since 1970 and fixed, so every expected line can begin with
  // 2024-05-01T12:00:00.123456Z.
  append_line(out, format, 1714564800123456, level, target, message, fields);
  return out;
}

TEST(Format, Timestamp) {
  // The last two instants lie one day and two microseconds apart, on either side of 29 February
  // 2000. A calendar that took 2000 for a common year would get the second one wrong.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1714564800123456, "2024-05-01T12:00:00.123456Z"},
      {951782399999999, "2000-02-28T23:59:59.999999Z"},
      {951868800000001, "2000-03-01T00:00:00.000001Z"},
  };
  for (const auto& [us, text] : cases) {
    std::string out;
    append_timestamp(out, us);
    EXPECT_EQ(out, text);
  }
}

TEST(Format, PlainText) {
  const LineFormat plain{false, false};
  // Text values are written bare and Str values in quotes, as the next two lines show. Levels are
  // padded on the left to five characters, hence the two spaces before INFO and the single one
  // before ERROR.
  EXPECT_EQ(line(plain, Level::kInfo, kMain, "driftwire-translator starting",
                 {{"upstream", Text{"ws://127.0.0.1:1/x"}}, {"ipc", Text{"run/dw.sock"}}}),
            "2024-05-01T12:00:00.123456Z  INFO driftwire_translator: driftwire-translator starting "
            "upstream=ws://127.0.0.1:1/x ipc=run/dw.sock\n");
  EXPECT_EQ(line(plain, Level::kError, kMain, "task exited with error",
                 {{"task", Str{"metrics"}}, {"err", Text{"Address in use"}}}),
            "2024-05-01T12:00:00.123456Z ERROR driftwire_translator: task exited with error "
            "task=\"metrics\" err=Address in use\n");
  EXPECT_EQ(line(plain, Level::kWarn, kIpc, "m",
                 {{"lag", std::uint64_t{7}},
                  {"n", std::int64_t{-3}},
                  {"ok", true},
                  {"s", Str{"a\"b\\c\nd\x01"}}}),
            "2024-05-01T12:00:00.123456Z  WARN driftwire_translator::ipc_server: m lag=7 n=-3 "
            "ok=true s=\"a\\\"b\\\\c\\nd\\u{1}\"\n");
  EXPECT_THAT(line(plain, Level::kTrace, kUp, "t", {}), ::testing::HasSubstr(" TRACE "));
  EXPECT_THAT(line(plain, Level::kDebug, kUp, "t", {}), ::testing::HasSubstr(" DEBUG "));
}

TEST(Format, AnsiColours) {
  // The second flag of LineFormat turns colour on. The padding of INFO sits inside the green
  // sequence, each styled piece ends with its own reset, and the message and field values stay
  // unstyled.
  const std::string coloured =
      line(LineFormat{false, true}, Level::kInfo, kMain, "hello", {{"task", Str{"metrics"}}});
  EXPECT_EQ(coloured,
            "\x1b[2m2024-05-01T12:00:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mdriftwire_translator\x1b[0m\x1b[2m:\x1b[0m hello "
            "\x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"metrics\"\n");
}

TEST(Format, Json) {
  const LineFormat json{true, true};  // colour never applies to JSON
  EXPECT_EQ(line(json, Level::kInfo, kMain, "driftwire-translator starting",
                 {{"upstream", Text{"ws://h/x"}}, {"ipc", Text{"run/dw.sock"}}}),
            "{\"timestamp\":\"2024-05-01T12:00:00.123456Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"driftwire-translator starting\",\"upstream\":\"ws://h/x\",\"ipc\":"
            "\"run/dw.sock\"},\"target\":\"driftwire_translator\"}\n");
  // JSON keeps numbers and booleans bare and quotes Text just like Str. The stray byte 0xff in
  // "p\xff" is replaced by U+FFFD, the bytes ef bf bd, so the line stays valid UTF-8.
  EXPECT_EQ(line(json, Level::kWarn, kIpc, "subscriber lagged",
                 {{"lag", std::uint64_t{12}},
                  {"task", Str{"x\"y"}},
                  {"b", false},
                  {"bad", Text{"p\xff"}}}),
            "{\"timestamp\":\"2024-05-01T12:00:00.123456Z\",\"level\":\"WARN\",\"fields\":{"
            "\"message\":\"subscriber lagged\",\"lag\":12,\"task\":\"x\\\"y\",\"b\":false,"
            "\"bad\":\"p\xef\xbf\xbd\"},\"target\":\"driftwire_translator::ipc_server\"}\n");
}

// Holds only while nothing in the process has installed a filter; no test in this file does.
TEST(Logging, NothingPassesBeforeInstallation) { EXPECT_FALSE(enabled(Level::kError, kMain)); }

}  // namespace
}  // namespace driftwire::log
