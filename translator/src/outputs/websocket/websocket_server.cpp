// One coroutine accepts; one coroutine per connection reads the request head,
// refuses it or upgrades it, and then serves the subscriber.
#include "outputs/websocket/websocket_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "base/accept_loop.hpp"
#include "base/clock.hpp"
#include "base/error_report.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "base/slot_counter.hpp"
#include "base/tcp_listener.hpp"
#include "base/ws_handshake.hpp"
#include "outputs/websocket/address_caps.hpp"
#include "outputs/websocket/subscribe_query.hpp"
#include "outputs/websocket/websocket_session.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kPath = "/subscribe";
// Request bodies are not expected; a small one is read and ignored.
constexpr std::uint64_t kMaxRequestBody = 4096;

// The Server header of every answer: the product only, so that a scanner
// learns nothing of the version.
constexpr std::string_view kServerName = "driftwire";

// What every connection of one server shares.
struct Shared {
  WebSocketServerOptions settings;
  EventSender sender;
  std::shared_ptr<SlotCounter> subscribers;  // upgraded, in all
  std::shared_ptr<SlotCounter> pending;      // not upgraded yet, in all
  std::shared_ptr<AddressCaps> per_address;
  std::shared_ptr<ReplaySource> log;
};

// What a connection holds until its request is answered: its descriptor and
// its places among the connections waiting for their upgrade.
struct Admission {
  SlotCounter::Lease descriptor;  // kept as long as the connection
  SlotCounter::Lease pending;
  AddressCaps::Lease address_pending;
};

std::string peer_text(const tcp::endpoint& peer) {
  const std::string address = peer.address().to_string();
  return peer.address().is_v6() ? fmt::format("[{}]:{}", address, peer.port())
                                : fmt::format("{}:{}", address, peer.port());
}

struct Refusal {
  http::status status;
  std::string_view content_type;  // empty: no body
  std::string body;
};

Refusal plain(http::status status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// The answer to a request head that could not be read; nothing when the
// client went away or was too slow.
std::optional<Refusal> read_refusal(const error_code& ec, const WebSocketServerOptions& settings) {
  if (ec == http::error::header_limit)
    return plain(http::status::request_header_fields_too_large,
                 fmt::format("request head above {} bytes; send long DID lists in an "
                             "options_update message",
                             settings.max_request_head));
  if (ec == http::error::body_limit)
    return plain(http::status::payload_too_large, "request body too large");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category())
    return plain(http::status::bad_request, "malformed request");
  return std::nullopt;
}

// Why `req` does not become a subscription, or its parameters.
Result<SubscribeRequest, Refusal> check_request(const http::request<http::string_body>& req) {
  const std::string_view target = req.target();
  const std::size_t question = target.find('?');
  if (target.substr(0, question) != kPath)
    return Unexpected{plain(http::status::not_found, "not found; subscribe at /subscribe")};
  if (req.method() != http::verb::get)
    return Unexpected{plain(http::status::method_not_allowed, "use GET")};
  if (!websocket::is_upgrade(req))
    return Unexpected{plain(http::status::upgrade_required, "/subscribe speaks WebSocket only")};
  if (!is_websocket_key(req[http::field::sec_websocket_key]))
    return Unexpected{
        plain(http::status::bad_request, "Sec-WebSocket-Key is not the base64 form of 16 bytes")};
  auto request = parse_subscribe_query(
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  if (!request)
    return Unexpected{
        Refusal{http::status::bad_request, "application/json", refusal_body(request.error())}};
  return std::move(request).value();
}

// Answers, then closes: a refused connection is not kept alive.
net::awaitable<void> refuse(beast::tcp_stream& stream, const std::string& peer, const Refusal& r,
                            const WebSocketServerOptions& settings) {
  DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket request refused",
         {{"peer", log::Text{peer}},
          {"status", static_cast<std::uint64_t>(r.status)},
          {"body", log::Str{r.body}}});
  http::response<http::string_body> res{r.status, 11};
  res.set(http::field::server, kServerName);
  if (r.status == http::status::upgrade_required) {
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
  }
  if (r.status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  res.body() = r.body;
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(settings.request_timeout);
  co_await http::async_write(stream, res, kNoThrow);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Refusal too_many(std::string_view what, std::uint64_t max) {
  return plain(http::status::service_unavailable,
               fmt::format("too many {} (at most {})", what, max));
}

net::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer_endpoint,
                                      std::shared_ptr<const Shared> shared, Admission admission) {
  const WebSocketServerOptions& settings = shared->settings;
  const std::string peer = peer_text(peer_endpoint);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.max_request_head));
  parser.body_limit(kMaxRequestBody);
  stream.expires_after(settings.request_timeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  // The parser's own limit leaves the request line out of its count; the
  // head as a whole is held to the limit here.
  if (!ec && n - parser.get().body().size() > settings.max_request_head)
    ec = http::error::header_limit;
  if (ec) {
    const std::optional<Refusal> refusal = read_refusal(ec, settings);
    if (refusal) co_await refuse(stream, peer, *refusal, settings);
    co_return;
  }
  const auto& req = parser.get();
  auto request = check_request(req);
  SlotCounter::Lease lease;
  AddressCaps::Lease address_lease;
  if (request) {
    lease = shared->subscribers->take();
    if (!lease) {
      request = Unexpected{too_many("subscribers", settings.max_subscribers)};
    } else {
      address_lease =
          shared->per_address->take(peer_endpoint.address(), AddressCaps::Kind::kSubscriber);
      if (!address_lease)
        request = Unexpected{
            too_many("subscribers from this address", settings.max_subscribers_per_address)};
    }
  }
  if (!request) {
    co_await refuse(stream, peer, request.error(), settings);
    co_return;
  }

  // Opened before the answer goes out, so that every event sent after the
  // client has seen the upgrade reaches it. A replay joins the live stream
  // later, where the log ends.
  std::optional<EventReceiver> events;
  if (!request->require_hello && !starts_with_replay(*request, shared->log.get(), wall_clock_us()))
    events.emplace(shared->sender.subscribe());
  {
    websocket::stream<tcp::socket&> handshake(stream.socket());
    handshake.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    auto [hec] = co_await handshake.async_accept(req, kNoThrow);
    if (hec) {
      DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket request refused",
             {{"peer", log::Text{peer}}, {"err", log::Text{hec.message()}}});
      co_return;
    }
  }
  admission.pending.reset();
  admission.address_pending.reset();
  stream.expires_never();
  const auto early = buffer.cdata();
  SessionStart start{std::move(request).value(),
                     peer,
                     std::string(static_cast<const char*>(early.data()), early.size()),
                     std::move(events),
                     shared->sender,
                     shared->log,
                     settings.ping_timeout,
                     std::move(lease)};
  tcp::socket upgraded = stream.release_socket();
  error_code option;
  upgraded.set_option(tcp::no_delay(true), option);  // events go out as soon as they are written
  // A fixed send buffer bounds the kernel memory a subscriber that stops
  // reading can hold; what does not fit counts as its lag.
  if (settings.send_buffer_bytes > 0)
    upgraded.set_option(net::socket_base::send_buffer_size(settings.send_buffer_bytes), option);
  co_await serve_websocket_subscriber(std::move(upgraded), std::move(start));
}

}  // namespace

WebSocketServerOptions websocket_server_options(const WebSocketSettings& w) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(kLongestRun.count());
  WebSocketServerOptions out{
      .bind = *w.bind,
      .max_subscribers = w.max_subscribers,
      .ping_timeout = std::chrono::milliseconds(std::min(w.ping_timeout_secs, kMaxSecs) * 1000),
      .request_timeout = std::chrono::seconds(w.request_timeout_secs),
      .max_pending = w.max_pending,
      .max_pending_per_address = w.max_pending_per_address,
      .max_subscribers_per_address = w.max_subscribers_per_address,
      .unlimited_addresses = {},
      .send_buffer_bytes = static_cast<int>(w.send_buffer_bytes),
  };
  for (const std::string& a : w.unlimited_addresses)
    out.unlimited_addresses.push_back(net::ip::make_address(a));
  return out;
}

net::awaitable<TaskResult> run_websocket_server(WebSocketServerOptions settings, EventSender sender,
                                                std::shared_ptr<ReplaySource> log,
                                                std::shared_ptr<SlotCounter> connections) {
  auto listener =
      co_await open_tcp_listener(settings.bind, net::socket_base::max_listen_connections);
  if (!listener) co_return Unexpected{std::move(listener).error()};
  tcp::acceptor acceptor = std::move(listener).value();
  const auto executor = acceptor.get_executor();
  metrics::websocket_subscribers();  // listed from the start, at 0
  DW_LOG(log::Level::kInfo, log::kTargetWebSocket, "WebSocket endpoint listening",
         {{"bind", log::Str{settings.bind}}});

  auto shared = std::make_shared<const Shared>(Shared{
      settings, std::move(sender),
      std::make_shared<SlotCounter>(settings.max_subscribers, &metrics::websocket_subscribers()),
      std::make_shared<SlotCounter>(settings.max_pending),
      std::make_shared<AddressCaps>(settings.max_pending_per_address,
                                    settings.max_subscribers_per_address,
                                    settings.unlimited_addresses),
      std::move(log)});
  co_return co_await accept_loop(
      acceptor, *connections, log::kTargetWebSocket,
      [&executor] { return net::make_strand(executor); },
      [&shared](tcp::socket socket, SlotCounter::Lease slot) {
        error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;  // gone already
        // Beyond a cap the connection is closed at once, before it costs
        // anything more.
        Admission admission{std::move(slot), shared->pending->take(), {}};
        if (admission.pending)
          admission.address_pending =
              shared->per_address->take(peer.address(), AddressCaps::Kind::kPending);
        if (!admission.address_pending) {
          DW_LOG(log::Level::kDebug, log::kTargetWebSocket, "WebSocket connection refused",
                 {{"peer", log::Text{peer_text(peer)}},
                  {"reason", log::Str{admission.pending ? "too many pending from this address"
                                                        : "too many pending"}}});
          return;
        }
        const auto connection_executor = socket.get_executor();
        net::co_spawn(connection_executor,
                      serve_connection(std::move(socket), peer, shared, std::move(admission)),
                      [](const std::exception_ptr&) {});  // a connection's end concerns only itself
      },
      [](const error_code& ec, std::uint64_t suppressed) {
        DW_LOG(log::Level::kError, log::kTargetWebSocket,
               fmt::format("accept error: {}", io_error_text(ec)), {{"suppressed", suppressed}});
      });
}

}  // namespace driftwire
