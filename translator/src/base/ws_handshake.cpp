/*
 * Builds the client's upgrade request and judges the response header, without any I/O of its own.
 * A connection attempt makes a key, sends it in the request, and must pass the same key to the
 * response check, which derives the expected accept value from it. The key and the accept value
 * share one base64 helper over OpenSSL.
 */
#include "base/ws_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <random>

namespace driftwire {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

std::string base64(const unsigned char* data, std::size_t n) {
  // Four characters for each started group of three bytes: 16 bytes give 24, a 20-byte digest
  // gives 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string new_websocket_key() {
  unsigned char nonce[16];
  // The key only has to differ between connections; without the random
  // source a seeded generator does.
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    std::random_device rd;
    for (unsigned char& b : nonce) b = static_cast<unsigned char>(rd());
  }
  return base64(nonce, sizeof nonce);
}

bool is_websocket_key(std::string_view key) {
  // The length test comes first, so that `key.end() - 2` below is within the text.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

std::string websocket_accept(std::string_view key) {
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The hash covers the key's base64 text as sent, not the 16 bytes it encodes. SHA-1 sets `len`
  // to 20.
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

http::request<http::empty_body> make_upgrade_request(std::string_view host_header,
                                                     std::string_view target,
                                                     std::string_view key) {
  // 11 is how Beast writes HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

boost::system::error_code check_upgrade_response(const http::response_header<>& response,
                                                 std::string_view key) {
  // The first failed check decides the error, so a refusal such as 403 is reported as declined and
  // not as a missing header.
  if (response.result() != http::status::switching_protocols)
    return websocket::error::upgrade_declined;
  if (response.version() != 11) return websocket::error::bad_http_version;
  const auto connection = response.find(http::field::connection);
  if (connection == response.end()) return websocket::error::no_connection;
  // Connection may list several tokens, as in "keep-alive, Upgrade", so the value is searched as a
  // list, ignoring case.
  if (!http::token_list{connection->value()}.exists("upgrade"))
    return websocket::error::no_connection_upgrade;
  const auto upgrade = response.find(http::field::upgrade);
  if (upgrade == response.end()) return websocket::error::no_upgrade;
  if (!boost::beast::iequals(upgrade->value(), "websocket"))
    return websocket::error::no_upgrade_websocket;
  const auto accept = response.find(http::field::sec_websocket_accept);
  if (accept == response.end()) return websocket::error::no_sec_accept;
  // Compared exactly, because case matters in base64.
  if (accept->value() != websocket_accept(key)) return websocket::error::bad_sec_accept;
  return {};
}

}  // namespace driftwire
