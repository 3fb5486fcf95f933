/*
 * Checks how a WebSocket URL is split into the parts needed to connect and to send the upgrade
 * request, and which malformed URLs are refused.
 */
#include "upstream/ws_url.hpp"

#include <gtest/gtest.h>

namespace driftwire {
namespace {

TEST(ParseWsUrl, Table) {
  const struct {
    std::string_view url;
    bool tls;
    // Without user info or IPv6 brackets, and with its letter case kept.
    std::string_view host;
    // 443 for wss and 80 for ws when the URL names none.
    std::uint16_t port;
    std::string_view host_header;
    std::string_view target;
  } cases[] = {
      {"wss://bsky.network/xrpc/com.atproto.sync.subscribeRepos", true, "bsky.network", 443,
       "bsky.network", "/xrpc/com.atproto.sync.subscribeRepos"},
      {"ws://127.0.0.1:8080/x?cursor=5", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/x?cursor=5"},
      {"WSS://Relay.Example:443", true, "Relay.Example", 443, "Relay.Example", "/"},
      {"ws://h?a=b", false, "h", 80, "h", "/?a=b"},
      {"ws://[::1]:9000/p", false, "::1", 9000, "[::1]:9000", "/p"},
      {"wss://[2001:db8::2]/p#frag", true, "2001:db8::2", 443, "[2001:db8::2]", "/p"},
      {"ws://user:pw@h:81/p", false, "h", 81, "h:81", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse_ws_url(c.url);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->host_header, c.host_header);
    EXPECT_EQ(got->target, c.target);
  }
}

TEST(ParseWsUrl, Rejects) {
  for (const std::string_view url :
       {"", "relay.example/x", "http://relay.example/", "ws://", "ws://:80/x", "ws://h:99999/",
        "ws://h:8x/", "ws://[::1/", "ws://[::1]x/"}) {
    // Only the refusal is checked, not its message. Port 99999, for one, doesn't fit in 16 bits.
    EXPECT_FALSE(parse_ws_url(url)) << url;
  }
}

}  // namespace
}  // namespace driftwire
