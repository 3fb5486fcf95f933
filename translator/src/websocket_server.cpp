// One coroutine accepts; one coroutine per connection reads the request head,
// refuses it or upgrades it, and then serves the subscriber.
#include "websocket_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "error_report.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "subscribe_query.hpp"
#include "subscriber_slots.hpp"
#include "tcp_listener.hpp"
#include "websocket_session.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Completions deliver their error code as a value instead of throwing, so the coroutines below
// test `ec` after each await.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kPath = "/subscribe";
constexpr std::string_view kServer = "driftwire/" DW_VERSION;
// Request bodies are not expected; a small one is read and ignored.
constexpr std::uint64_t kMaxRequestBody = 4096;

// What every connection of one server shares.
struct Shared {
  WebSocketSettings settings;
  EventSender sender;
  std::shared_ptr<SubscriberSlots> slots;
};

std::string peer_text(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const std::string address = peer.address().to_string();
  return peer.address().is_v6() ? fmt::format("[{}]:{}", address, peer.port())
                                 : fmt::format("{}:{}", address, peer.port());
}

struct Refusal {
  http::status status;
  std::string_view content_type;  // empty: no body
  std::string body;
};

// Answers, then closes: a refused connection is not kept alive.
net::awaitable<void> refuse(beast::tcp_stream& stream, const std::string& peer, Refusal r,
                            const WebSocketSettings& settings) {
  DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket request refused",
         {{"peer", log::Text{peer}},
          {"status", static_cast<std::uint64_t>(r.status)},
          {"body", log::Str{r.body}}});
  // 11 is Beast's notation for HTTP/1.1.
  http::response<http::string_body> res{r.status, 11};
  res.set(http::field::server, kServer);
  // HTTP requires a 426 to name the protocol to upgrade to, and a 405 below to list the allowed
  // methods.
  if (r.status == http::status::upgrade_required) {
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
  }
  if (r.status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  res.body() = std::move(r.body);
  // Runs after the Connection field is set: setting that field later would replace the "close"
  // this adds.
  res.keep_alive(false);
  res.prepare_payload();
  // A fresh deadline, because reading the request may have used up nearly all of the earlier one.
  stream.expires_after(settings.request_timeout);
  // The write's result is dropped on purpose: whether or not the answer got through, the sending
  // side is shut down next and the connection ends.
  co_await http::async_write(stream, res, kUseTuple);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Refusal plain(http::status status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// Takes the socket and the shared state by value, so the coroutine frame keeps both alive after
// the accept loop has moved on. The checks run from cheap to costly: request syntax, path, method,
// upgrade headers, query, and only then a subscriber slot. Each refusal returns at once, and
// locals such as the slot's lease are destroyed with the frame.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Shared> shared) {
  const WebSocketSettings& settings = shared->settings;
  // Read before the socket is moved into the stream, and kept as text because later log lines need
  // it.
  const std::string peer = peer_text(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.max_request_head));
  parser.body_limit(kMaxRequestBody);
  // One deadline for the whole request, head and body together; it isn't renewed as bytes trickle
  // in.
  stream.expires_after(settings.request_timeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  if (ec == http::error::header_limit) {
    co_await refuse(stream, peer,
                    plain(http::status::request_header_fields_too_large,
                          "request head above 64 KiB; send long DID lists in an options_update "
                          "message"),
                    settings);
    co_return;
  }
  if (ec == http::error::body_limit) {
    co_await refuse(stream, peer, plain(http::status::payload_too_large, "request body too large"),
                    settings);
    co_return;
  }
  // The client closed before or in the middle of its request, so nobody is waiting for an answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return;
  // Only the category of bad_target matters here: it stands for every HTTP parse error. The limit
  // and end-of-stream codes belong to the same category, so they have to be tested before this
  // line or they would all turn into a 400.
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
    co_await refuse(stream, peer, plain(http::status::bad_request, "malformed request"), settings);
    co_return;
  }
  if (ec) co_return;  // gone or too slow: nothing more to say

  const auto& req = parser.get();
  const std::string_view target = req.target();
  const std::size_t question = target.find('?');
  // Without a '?', `question` is npos and substr yields the whole target. The match is exact, so
  // "/subscribe/" gets a 404. Since the path is tested before the method, a POST to another path
  // gets 404 rather than 405.
  if (target.substr(0, question) != kPath) {
    co_await refuse(stream, peer, plain(http::status::not_found, "not found; subscribe at /subscribe"),
                    settings);
    co_return;
  }
  if (req.method() != http::verb::get) {
    co_await refuse(stream, peer, plain(http::status::method_not_allowed, "use GET"), settings);
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await refuse(stream, peer,
                    plain(http::status::upgrade_required, "/subscribe speaks WebSocket only"),
                    settings);
    co_return;
  }
  // Parsed before a slot is taken, so a bad query is answered with 400 even when the server is
  // full.
  auto request = parse_subscribe_query(
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  if (!request) {
    co_await refuse(stream, peer,
                    {http::status::bad_request, "application/json", refusal_body(request.error())},
                    settings);
    co_return;
  }
  // From here the lease belongs to this frame until it moves into the SessionStart; a failed
  // handshake returns early and destroys it.
  SubscriberSlots::Lease lease = shared->slots->take();
  if (!lease) {
    co_await refuse(stream, peer,
                    plain(http::status::service_unavailable,
                          fmt::format("too many subscribers (at most {})", settings.max_subscribers)),
                    settings);
    co_return;
  }

  // Opened before the answer goes out, so that every event sent after the
  // client has seen the upgrade reaches it.
  std::optional<EventReceiver> events;
  if (!request->require_hello) events.emplace(EventSource::open(shared->sender, request->cursor));
  {
    // Works on a reference to the stream's socket, and the inner block ends its life before the
    // socket is released below.
    websocket::stream<tcp::socket&> handshake(stream.socket());
    handshake.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServer); }));
    auto [hec] = co_await handshake.async_accept(req, kUseTuple);
    if (hec) {
      DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket request refused",
             {{"peer", log::Text{peer}}, {"err", log::Text{hec.message()}}});
      co_return;
    }
  }
  stream.expires_never();
  // The read may have gone past the request and picked up the client's first frames. They are
  // copied out for the session, because the socket won't deliver them again.
  const auto early = buffer.cdata();
  SessionStart start{std::move(*request),
                     peer,
                     std::string(static_cast<const char*>(early.data()), early.size()),
                     std::move(events),
                     shared->sender,
                     settings.ping_timeout,
                     std::move(lease)};
  tcp::socket upgraded = stream.release_socket();
  error_code nodelay;
  // A failure here costs only latency, so the error is ignored.
  upgraded.set_option(tcp::no_delay(true), nodelay);  // events go out as soon as they are written
  co_await serve_websocket_subscriber(std::move(upgraded), std::move(start));
}

}  // namespace

net::awaitable<TaskResult> run_websocket_server(WebSocketSettings settings, EventSender sender) {
  auto listener = co_await open_tcp_listener(settings.bind, net::socket_base::max_listen_connections);
  if (!listener) co_return Unexpected{std::move(listener).error()};
  tcp::acceptor acceptor = std::move(listener).value();
  const auto executor = acceptor.get_executor();
  metrics::websocket_subscribers();  // listed from the start, at 0
  DW_LOG(log::Level::kInfo, log::kTargetWebSocket, "WebSocket endpoint listening",
         {{"bind", log::Str{settings.bind}}});

  // `settings` is copied rather than moved, because max_subscribers is still read from it further
  // on in the same initialiser.
  auto shared = std::make_shared<const Shared>(
      Shared{settings, std::move(sender), std::make_shared<SubscriberSlots>(settings.max_subscribers)});
  for (;;) {
    // Gives each connection its own strand, so its handlers never run at the same time as one
    // another even if several threads run the executor.
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(executor), kUseTuple);
    // A cancelled accept ends the server task with an error; other accept errors are logged and
    // retried after a pause.
    if (ec == net::error::operation_aborted) co_return Unexpected{Error{io_error_text(ec), {}}};
    if (ec) {
      DW_LOG(log::Level::kError, log::kTargetWebSocket,
             fmt::format("accept error: {}", io_error_text(ec)));
      // Out of descriptors or memory: give the process a moment instead of spinning.
      net::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // Fetched in a statement of its own: the order in which call arguments are evaluated is
    // unspecified, and the socket is moved from in the next call.
    const auto connection_executor = socket.get_executor();
    net::co_spawn(connection_executor, serve_connection(std::move(socket), shared),
                  [](const std::exception_ptr&) {});  // a connection's end concerns only itself
  }
}

}  // namespace driftwire
