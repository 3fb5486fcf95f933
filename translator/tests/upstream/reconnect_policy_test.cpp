/*
 * Pins down the text made by two small helpers: a relay URL with the resume cursor added to its
 * query, and an optional cursor as shown in debug output.
 */
#include "upstream/reconnect_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace driftwire {
namespace {

TEST(ConnectUrl, AppendsTheCursor) {
  const struct {
    std::string_view url;
    std::optional<std::int64_t> cursor;
    std::string_view want;
  } cases[] = {
      {"wss://relay.example/xrpc/com.atproto.sync.subscribeRepos", std::nullopt,
       "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos"},
      {"ws://h/x", 123, "ws://h/x?cursor=123"},
      {"ws://h/x?a=b", 123, "ws://h/x?a=b&cursor=123"},
      {"ws://h/x?", 0, "ws://h/x?&cursor=0"},
      {"ws://h/x#frag?", -5, "ws://h/x#frag?&cursor=-5"},  // not parsed: any "?" counts
      {"", 1, "?cursor=1"},
  };
  // A URL without "?" gets "?cursor=", one that has it gets "&cursor=", even with nothing after
  // the "?". Cursor 0 is still written; only nullopt leaves the URL unchanged.
  for (const auto& c : cases) EXPECT_EQ(connect_url(c.url, c.cursor), c.want) << c.url;
}

TEST(CursorDebug, SomeOrNone) {
  EXPECT_EQ(cursor_debug(std::nullopt), "None");
  EXPECT_EQ(cursor_debug(42), "Some(42)");
  EXPECT_EQ(cursor_debug(-1), "Some(-1)");
}

}  // namespace
}  // namespace driftwire
