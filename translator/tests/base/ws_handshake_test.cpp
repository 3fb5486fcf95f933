/*
 * Checks the client's half of a WebSocket opening handshake, from key to verdict. A fresh key goes
 * into the upgrade request, the server answers with an accept value derived from that key, and
 * check_upgrade_response compares the answer with what the same key should give. The response test
 * therefore uses a fixed key and its known accept value, the pair that the first test ties
 * together. The last test covers the key's own syntax, separately from any request or response.
 */
#include "base/ws_handshake.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>

namespace driftwire {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

TEST(WsHandshake, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string key = new_websocket_key();
  // Six groups of four characters, the last one padded with two '='.
  EXPECT_EQ(key.size(), 24u);  // 16 bytes in base64
  // The size alone would also pass for a constant key.
  EXPECT_NE(key, new_websocket_key());
}

TEST(WsHandshake, RequestCarriesWhatTheUpgradeNeeds) {
  const auto req = make_upgrade_request("relay.example:8443", "/xrpc/sub?cursor=5", "k");
  EXPECT_EQ(req.method(), http::verb::get);
  EXPECT_EQ(req.target(), "/xrpc/sub?cursor=5");
  EXPECT_EQ(req.version(), 11);
  EXPECT_EQ(req[http::field::host], "relay.example:8443");
  EXPECT_EQ(req[http::field::upgrade], "websocket");
  EXPECT_EQ(req[http::field::connection], "Upgrade");
  EXPECT_EQ(req[http::field::sec_websocket_key], "k");
  EXPECT_EQ(req[http::field::sec_websocket_version], "13");
  // Exactly the five fields checked above: an extra header fails here.
  EXPECT_EQ(std::distance(req.begin(), req.end()), 5);
}

TEST(WsHandshake, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* name;
    unsigned status;
    unsigned version;
    const char* connection;  // nullptr: no such field
    const char* upgrade;
    const char* accept;
    websocket::error error;  // upgrade_declined stands for "no error" when ok
    bool ok;
  };
  // Each failing row departs from the "accepted" row in one value only, so its error can come from
  // no other check. Version 11 is HTTP/1.1 and 10 is HTTP/1.0.
  const Case cases[] = {
      {"accepted", 101, 11, "Upgrade", "websocket", accept.c_str(), {}, true},
      {"token list, any case",
       101,
       11,
       "keep-alive, UPGRADE",
       "WebSocket",
       accept.c_str(),
       {},
       true},
      {"declined", 403, 11, "Upgrade", "websocket", accept.c_str(),
       websocket::error::upgrade_declined, false},
      {"HTTP/1.0", 101, 10, "Upgrade", "websocket", accept.c_str(),
       websocket::error::bad_http_version, false},
      {"no Connection", 101, 11, nullptr, "websocket", accept.c_str(),
       websocket::error::no_connection, false},
      {"Connection without upgrade", 101, 11, "keep-alive", "websocket", accept.c_str(),
       websocket::error::no_connection_upgrade, false},
      {"no Upgrade", 101, 11, "Upgrade", nullptr, accept.c_str(), websocket::error::no_upgrade,
       false},
      {"another protocol", 101, 11, "Upgrade", "h2c", accept.c_str(),
       websocket::error::no_upgrade_websocket, false},
      {"no accept", 101, 11, "Upgrade", "websocket", nullptr, websocket::error::no_sec_accept,
       false},
      {"wrong accept", 101, 11, "Upgrade", "websocket",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", websocket::error::bad_sec_accept, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::response_header<> res;
    res.result(c.status);
    res.version(c.version);
    // A null leaves the field out instead of setting it empty, because absent and wrong are told
    // apart: no Connection field gives no_connection, while "keep-alive" gives
    // no_connection_upgrade.
    if (c.connection) res.set(http::field::connection, c.connection);
    if (c.upgrade) res.set(http::field::upgrade, c.upgrade);
    if (c.accept) res.set(http::field::sec_websocket_accept, c.accept);
    const auto ec = check_upgrade_response(res, key);
    if (c.ok) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      // Wrapped in an error_code so that the category must match as well as the number.
      EXPECT_EQ(ec, boost::system::error_code(c.error));
    }
  }
}

TEST(IsWebSocketKey, TheBase64FormOf16Bytes) {
  EXPECT_TRUE(is_websocket_key(new_websocket_key()));
  EXPECT_TRUE(is_websocket_key("dGhlIHNhbXBsZSBub25jZQ=="));
  // '+' and '/' belong to the standard alphabet. The 22nd character carries only the last 2 of the
  // 128 bits (21 * 6 = 126).
  EXPECT_TRUE(is_websocket_key("+/+/+/+/+/+/+/+/+/+/+w=="));
  // Length alone does not decide: several of these are 24 characters long, among them one with
  // three '=', one with the URL-safe '-' and '_', and the last two, which encode 17 and 18 bytes.
  for (const char* bad :
       {"", "x", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===",
        "dGhlIHNhbXBsZSBub25jZQ==\r", "dGhlIHNhbXBsZSBub25jZ===", "dGhlIHNhbXBsZSBub25j-_==",
        "dGhlIHNhbXBsZSBub25jZSE=", "dGhlIHNhbXBsZSBub25jZSEh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_websocket_key(bad));
  }
}

}  // namespace
}  // namespace driftwire
