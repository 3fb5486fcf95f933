/*
 * Reads a WebSocket stream with blocking calls: parse the URL, resolve, connect, shake hands, then
 * loop over messages. Each step reports through an error code, and the first failure prints a
 * message and returns 1. The callback sees one whole message at a time and ends the loop by
 * returning false, the one way to get 0.
 */
#include "websocket_source.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>

#include "upstream/ws_url.hpp"

namespace driftwire::tail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

int fail(const std::string& what) {
  std::fprintf(stderr, "driftwire-tail: %s\n", what.c_str());
  return 1;
}

}  // namespace

int read_websocket(const std::string& url, const std::function<bool(std::string_view)>& on_event) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return fail("bad --url: " + parsed.error());
  if (parsed->tls) return fail("--url: only ws:// is supported; put a TLS proxy's ws:// side here");

  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  const auto endpoints = tcp::resolver(ioc).resolve(parsed->host, std::to_string(parsed->port), ec);
  // Tries the resolved addresses in turn, but only if resolving worked, so the shared `ec` still
  // holds the resolver's error for the check below.
  if (!ec) net::connect(ws.next_layer(), endpoints, ec);
  if (ec) return fail("cannot connect to " + url + ": " + ec.message());

  websocket::response_type response;
  ws.handshake(response, parsed->host_header, parsed->target, ec);
  if (ec) {
    // The server answered with plain HTTP instead of upgrading, so its status and body explain the
    // refusal.
    if (ec == websocket::error::upgrade_declined)
      return fail("the service refused the subscription: HTTP " +
                  std::to_string(response.result_int()) + " " + response.body());
    return fail("WebSocket handshake failed: " + ec.message());
  }
  // 0 lifts Beast's limit on message size.
  ws.read_message_max(0);  // whatever size the service sends

  beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      const auto& cr = ws.reason();
      return fail(
          "the service closed the connection (" + std::to_string(cr.code) +
          (cr.reason.empty() ? "" : ": " + std::string(cr.reason.data(), cr.reason.size())) + ")");
    }
    if (ec) return fail("connection to the service lost: " + ec.message());
    const auto data = buffer.cdata();
    // The view is valid only during the call, since it points into `buffer`; a flat buffer keeps
    // the message in one piece.
    const bool go_on =
        on_event(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // read() appends, so without this the next event would arrive glued to this one.
    buffer.consume(buffer.size());
    if (!go_on) {
      ws.close(websocket::close_code::normal, ec);  // best effort: we are done either way
      return 0;
    }
  }
}

}  // namespace driftwire::tail
