// The client side of the WebSocket opening handshake (RFC 6455 section 4.1):
// the upgrade request and the checks on the relay's answer. Beast parses and
// writes the HTTP; the connection does the I/O, so that the bytes the relay
// sends right behind its answer stay in the connection's own buffer.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace driftwire {

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_websocket_key();

// True when `key` can be a client's Sec-WebSocket-Key: the base64 form of 16
// bytes, which is 22 characters of the base64 alphabet and "==".
bool is_websocket_key(std::string_view key);

// The Sec-WebSocket-Accept a server derives from `key`.
std::string websocket_accept(std::string_view key);

// GET `target` with Host, Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version: what RFC 6455 needs, nothing else.
boost::beast::http::request<boost::beast::http::empty_body> make_upgrade_request(
    std::string_view host_header, std::string_view target, std::string_view key);

// Checks the answer to a request made with `key`: 101 on HTTP/1.1, an
// "upgrade" token in Connection, Upgrade "websocket", the right
// Sec-WebSocket-Accept. The error is one of Beast's websocket errors
// (upgrade_declined, bad_http_version, no_connection, ...), so that its text
// reads as it did when Beast did the whole handshake.
boost::system::error_code check_upgrade_response(
    const boost::beast::http::response_header<>& response, std::string_view key);

}  // namespace driftwire
