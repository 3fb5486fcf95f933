/*
 * Tests the text form of the per-relay cursors in both directions. Parsing takes the text and the
 * configured relay URLs and gives one optional seq per relay, or an error message; formatting
 * turns such a list back into "seq URL" lines. The later tests chain the two, covering a changed
 * relay list and the upgrade from a file holding a single number.
 */
#include "upstream/relay_cursors.hpp"

#include <gtest/gtest.h>

namespace driftwire {
namespace {

const std::string kA = "wss://relay-a.example/xrpc/com.atproto.sync.subscribeRepos";
const std::string kB = "wss://relay-b.example/xrpc/com.atproto.sync.subscribeRepos";
// The port and query let the table show that a URL lacking only "?x=1" does not match this relay.
const std::string kC = "wss://relay-c.example:8443/xrpc/com.atproto.sync.subscribeRepos?x=1";
const std::vector<std::string> kRelays = {kA, kB, kC};

using Cursors = std::vector<std::optional<Cursor>>;

struct Case {
  std::string name;
  std::string text;
  Cursors cursors;  // expected, when `error` is empty
  // Decides which branch the loop takes: when empty, parsing must succeed and `cursors` is
  // compared.
  std::string error;
};

TEST(RelayCursors, Parse) {
  const Case cases[] = {
      {"empty", "", {{}, {}, {}}, ""},
      {"blank", " \n\t\n", {{}, {}, {}}, ""},
      {"every relay", "10 " + kA + "\n20 " + kB + "\n30 " + kC + "\n", {10, 20, 30}, ""},
      {"any order, no final line feed", "30 " + kC + "\n10 " + kA, {10, {}, 30}, ""},
      {"a relay without a line starts live", "20 " + kB + "\n", {{}, 20, {}}, ""},
      {"blank lines, CRLF and spaces around fields",
       "\n  -5 \t" + kA + " \r\n\r\n",
       {-5, {}, {}},
       ""},
      {"a relay no longer configured is passed over",
       "7 wss://gone.example/xrpc/com.atproto.sync.subscribeRepos\n8 " + kB + "\n",
       {{}, 8, {}},
       ""},
      // Matched by the exact URL: another query, port or a trailing slash is
      // another relay.
      {"exact URL only",
       "1 wss://relay-c.example:8443/xrpc/com.atproto.sync.subscribeRepos\n2 " + kA + "/\n",
       {{}, {}, {}},
       ""},
      {"the one-number form is the first relay's", "295\n", {295, {}, {}}, ""},
      {"the one-number form with white space", "  295 \r\n", {295, {}, {}}, ""},
      {"a bad seq names its line",
       "10 " + kA + "\n1x " + kB + "\n",
       {},
       "line 2: invalid digit found in string"},
      {"a seq too large",
       "99999999999999999999 " + kA,
       {},
       "line 1: number too large to fit in target type"},
      {"a seq without a URL", "10 " + kA + "\n\n20\n", {}, "line 3: no relay URL after the seq"},
      {"a relay named twice",
       "10 " + kA + "\n11 " + kA + "\n",
       {},
       "line 2: relay named twice: " + kA},
      {"the one-number form, not a number", "42abc\n", {}, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slots follow the order of kRelays, not of the lines: "30 kC, 10 kA" gives {10, {}, 30}.
    const auto got = parse_relay_cursors(c.text, kRelays);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it don't run; it also keeps a
      // failed result from being dereferenced below.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.cursors);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(RelayCursors, FormatWritesConfiguredRelaysWithACursorInOrder) {
  // kB has no cursor and so gets no line. INT64_MIN checks that the lowest seq is written out in
  // full.
  EXPECT_EQ(format_relay_cursors(kRelays, Cursors{10, {}, INT64_MIN}),
            "10 " + kA + "\n-9223372036854775808 " + kC + "\n");
  EXPECT_EQ(format_relay_cursors(kRelays, Cursors{{}, {}, {}}), "");
}

TEST(RelayCursors, RewriteDropsRelaysNoLongerConfigured) {
  // A: removed from the configuration; C: added, starts live until it has a seq.
  const std::string old_file = "10 " + kA + "\n20 " + kB + "\n";
  const std::vector<std::string> now = {kB, kC};
  auto cursors = parse_relay_cursors(old_file, now);
  ASSERT_TRUE(cursors);
  // kB was second in the old file's order but is first in `now`, so its 20 lands in slot 0.
  EXPECT_EQ(*cursors, (Cursors{20, {}}));
  (*cursors)[1] = 5;
  const std::string written = format_relay_cursors(now, *cursors);
  EXPECT_EQ(written, "20 " + kB + "\n5 " + kC + "\n");
  // Reading the written text back with the same relay list must give equal cursors.
  const auto again = parse_relay_cursors(written, now);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cursors);
}

TEST(RelayCursors, OneNumberFormUpgradesToLines) {
  // The lone number goes to kRelays' first entry, so formatting attaches kA's URL to it.
  const auto cursors = parse_relay_cursors("295\n", kRelays);
  ASSERT_TRUE(cursors);
  EXPECT_EQ(format_relay_cursors(kRelays, *cursors), "295 " + kA + "\n");
}

}  // namespace
}  // namespace driftwire
