// One coroutine accepts; one coroutine per connection reads a request, answers
// it and loops while the client keeps the connection alive.
#include "http/health_metrics_endpoint.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <exception>

#include "base/accept_loop.hpp"
#include "base/error_report.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "base/tcp_listener.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Monitoring needs a few connections; more are closed at once.
constexpr std::uint64_t kMaxConnections = 64;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4";

// Exactly 1 in the gauge gives 200 and any other value 503, so a probe can go by the status alone.
HttpAnswer health_answer() {
  if (metrics::upstream_connected().value() == 1) return {200, kPlainText, "ok"};
  return {503, kPlainText, "upstream disconnected"};
}

// A failure while rendering becomes a 500 with its reason, so that the exception doesn't unwind
// the connection's coroutine and leave the client without an answer.
HttpAnswer metrics_answer() {
  try {
    return {200, kExposition, metrics::render_exposition()};
  } catch (const std::exception& e) {
    return {500, kPlainText, fmt::format("encode failed: {}", e.what())};
  }
}

using Response = http::response<http::string_body>;

Response make_response(const HttpAnswer& answer, bool head, unsigned version, bool keep_alive) {
  Response res{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
  if (answer.status == 405) res.set(http::field::allow, "GET, HEAD");
  res.keep_alive(keep_alive);
  // Taken from the answer, since for HEAD the response's own body stays empty: HEAD /health while
  // connected sends Content-Length 2 for "ok" and no body bytes.
  res.content_length(answer.body.size());
  if (!head) res.body() = answer.body;  // HEAD: the GET headers, no body
  return res;
}

// Answers a request that could not be read, then the connection closes.
net::awaitable<void> refuse(beast::tcp_stream& stream, http::status status,
                            const HttpLimits& limits) {
  // 11 is Beast's notation for HTTP/1.1; the client's own version may not have been parsed.
  Response res{status, 11};
  res.keep_alive(false);
  res.content_length(0);
  stream.expires_after(limits.idle_timeout);
  co_await http::async_write(stream, res, kNoThrow);
}

// The two leases (the connection's descriptor and its place among the
// endpoint's connections) are given back when the connection ends.
net::awaitable<void> serve_connection(tcp::socket socket, HttpLimits limits, SlotCounter::Lease,
                                      SlotCounter::Lease) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across the loop: a read may take in the start of the next pipelined request, and those
  // bytes must still be there on the next pass.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes in one message only, so each request gets a new one, with the limits set
    // again before reading.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    // One deadline for the whole request, not for each read: with the default 30 s, a client that
    // trickles one byte a second is still cut off after 30 s.
    stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec == http::error::header_limit) {
      co_await refuse(stream, http::status::request_header_fields_too_large, limits);
      break;
    }
    if (ec == http::error::body_limit) {
      co_await refuse(stream, http::status::payload_too_large, limits);
      break;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) break;
    // Beast's HTTP errors share one category, and bad_target serves only to name it. This test
    // must come after the ones above, whose errors are in that category too and would otherwise
    // get a 400.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      co_await refuse(stream, http::status::bad_request, limits);
      break;
    }
    if (ec) co_return;  // time-out, reset: nothing more to say to this client

    const auto& req = parser.get();
    const HttpAnswer answer = answer_request(req.method_string(), req.target());
    const Response res =
        make_response(answer, req.method() == http::verb::head, req.version(), req.keep_alive());
    // A fresh deadline, so that the write isn't left with only what the read didn't use.
    stream.expires_after(limits.idle_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
    if (wec || !res.keep_alive()) break;
  }
  // Ends the sending side in order before the socket closes; a failure changes nothing, as the
  // connection ends either way.
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Paths match exactly once the query is cut off: "/health?x=1" is "/health", but "/health/" is a
// 404. The path is judged before the method, so POST /nope gives 404 and POST /metrics 405. HEAD
// gets the same answer as GET, and make_response() leaves out the body.
HttpAnswer answer_request(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool health = path == "/health";
  if (!health && path != "/metrics") return {404, {}, {}};
  if (method != "GET" && method != "HEAD") return {405, {}, {}};
  return health ? health_answer() : metrics_answer();
}

net::awaitable<TaskResult> serve_metrics(std::string bind, HttpLimits limits,
                                         std::shared_ptr<SlotCounter> connections) {
  auto listener = co_await open_tcp_listener(bind, 128);
  if (!listener) co_return Unexpected{std::move(listener).error()};
  tcp::acceptor acceptor = std::move(listener).value();
  const auto executor = acceptor.get_executor();

  DW_LOG(log::Level::kInfo, log::kTargetMain, "metrics endpoint listening",
         {{"bind", log::Str{bind}}});

  auto held = std::make_shared<SlotCounter>(kMaxConnections);
  // This coroutine stays suspended here while the loop runs, which keeps alive the locals and
  // parameters that the callbacks hold by reference. A strand of its own keeps one connection's
  // handlers from running on several threads at once.
  co_return co_await accept_loop(
      acceptor, *connections, log::kTargetMain, [&executor] { return net::make_strand(executor); },
      [&limits, &held](tcp::socket socket, SlotCounter::Lease slot) {
        SlotCounter::Lease connection = held->take();
        if (!connection) return;  // closed at once: the endpoint holds enough already
        error_code nodelay;
        socket.set_option(tcp::no_delay(true), nodelay);
        if (nodelay) {
          DW_LOG(log::Level::kTrace, log::kTargetMain,
                 fmt::format("failed to set TCP_NODELAY on incoming connection: {}",
                             io_error_text(nodelay)));
        }
        auto session_executor = socket.get_executor();
        net::co_spawn(
            session_executor,
            serve_connection(std::move(socket), limits, std::move(slot), std::move(connection)),
            [](const std::exception_ptr&) {});  // a connection's end concerns only itself
      },
      [](const error_code& ec, std::uint64_t suppressed) {
        DW_LOG(log::Level::kError, log::kTargetMain,
               fmt::format("accept error: {}", io_error_text(ec)), {{"suppressed", suppressed}});
      });
}

}  // namespace driftwire
