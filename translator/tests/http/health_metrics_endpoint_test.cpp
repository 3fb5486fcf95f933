/*
 * Checks the answers to health and metrics requests directly through answer_request and over
 * loopback connections to serve_metrics. In the fixture's tests one io_context runs both the
 * server and the client on the test's thread: start() picks the port and spawns the server, so it
 * must come before run(), which drives the context until the client finishes or five seconds pass.
 * The health answer follows a process-wide gauge, which the tests set before they ask. The bind
 * test uses a context of its own and looks at how the serving task ends.
 */
#include "http/health_metrics_endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "base/metrics.hpp"
#include "shell/supervisor.hpp"
#include "test_support.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

TEST(AnswerRequest, Routing) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // The path is judged before the method: POST to an unknown path is 404, to a known one 405. A
  // query string is ignored, and methods are case-sensitive, so "get" is refused. GET /health is
  // left to the connection test, as its status depends on a gauge.
  const Case cases[] = {
      {"GET", "/metrics", 200},  {"GET", "/metrics?x=1&y", 200}, {"HEAD", "/metrics", 200},
      {"GET", "/healthz", 404},  {"GET", "/health/", 404},       {"GET", "/", 404},
      {"POST", "/nothing", 404}, {"POST", "/health", 405},       {"DELETE", "/metrics", 405},
      {"get", "/metrics", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(answer_request(c.method, c.target).status, c.status);
  }
  const HttpAnswer not_found = answer_request("GET", "/x");
  EXPECT_TRUE(not_found.content_type.empty());
  EXPECT_TRUE(not_found.body.empty());
}

// Runs serve_metrics on a free loopback port for the length of one test.
class Endpoint : public ::testing::Test {
 protected:
  void start(HttpLimits limits = {}) {
    port_ = test::free_port();
    // Only queues the server; nothing runs until run() drives the context.
    net::co_spawn(ioc_,
                  guarded("metrics", serve_metrics("127.0.0.1:" + std::to_string(port_), limits)),
                  [this](std::exception_ptr, TaskEnd end) { ended_.emplace(std::move(end)); });
  }

  // Runs `client` against the endpoint, bounded in time.
  template <class F>
  void run(F client) {
    bool done = false;
    std::exception_ptr error;
    net::co_spawn(ioc_, client(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_)),
                  [&](std::exception_ptr e) {
                    done = true;
                    error = e;
                    // The server never runs out of work by itself, so without the stop each test
                    // would last the full five seconds.
                    ioc_.stop();
                  });
    ioc_.run_for(5s);
    ASSERT_TRUE(done) << "the client did not finish in time";
    // A failure thrown inside the client coroutine is passed on to the test, which would otherwise
    // pass.
    if (error) std::rethrow_exception(error);
  }

  net::io_context ioc_;
  std::uint16_t port_ = 0;
  // Stays empty for as long as the serving task runs.
  std::optional<TaskEnd> ended_;
};

// Connects once the endpoint listens (it resolves and binds asynchronously).
template <class Socket>
net::awaitable<void> connect(Socket& s, tcp::endpoint ep) {
  for (int attempt = 0;; ++attempt) {
    auto [ec] = co_await s.async_connect(ep, kTuple);
    if (!ec) co_return;
    // Gives up on the 201st failure, after 200 pauses of 10 ms, or about two seconds, which is
    // well inside the five that run() allows.
    if (attempt == 200) throw boost::system::system_error(ec);
    net::steady_timer pause(co_await net::this_coro::executor, 10ms);
    co_await pause.async_wait(net::use_awaitable);
  }
}

net::awaitable<http::response<http::string_body>> request(beast::tcp_stream& s, http::verb verb,
                                                          std::string target,
                                                          bool keep_alive = true) {
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "localhost");
  req.keep_alive(keep_alive);
  co_await http::async_write(s, req, net::use_awaitable);
  // The buffer lives for one request only. That loses nothing, because the next request is sent
  // after this response has been read whole.
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD announces a length but carries no body; without this the parser would wait for
  // bytes that never come.
  parser.skip(verb == http::verb::head);
  co_await http::async_read(s, buf, parser, net::use_awaitable);
  co_return parser.release();
}

TEST_F(Endpoint, HealthAndMetricsOverOneKeptAliveConnection) {
  start();
  run([](tcp::endpoint ep) -> net::awaitable<void> {
    beast::tcp_stream s(co_await net::this_coro::executor);
    co_await connect(s, ep);

    metrics::upstream_connected().set(0);
    auto health = co_await request(s, http::verb::get, "/health");
    EXPECT_EQ(health.result_int(), 503u);
    EXPECT_EQ(health[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(health.body(), "upstream disconnected");

    metrics::upstream_connected().set(1);
    health = co_await request(s, http::verb::get, "/health?probe=1");
    EXPECT_EQ(health.result_int(), 200u);
    EXPECT_EQ(health.body(), "ok");

    metrics::upstream_connected().set(2);  // anything but exactly 1 is down
    health = co_await request(s, http::verb::get, "/health");
    EXPECT_EQ(health.result_int(), 503u);

    auto m = co_await request(s, http::verb::get, "/metrics");
    EXPECT_EQ(m.result_int(), 200u);
    EXPECT_EQ(m[http::field::content_type], "text/plain; version=0.0.4");
    EXPECT_THAT(m.body(), ::testing::HasSubstr("driftwire_translator_upstream_connected 2\n"));

    auto head = co_await request(s, http::verb::head, "/metrics");
    EXPECT_EQ(head.result_int(), 200u);
    // HEAD must announce the length that GET sends. This holds only while the exposition keeps its
    // size between the two requests.
    EXPECT_EQ(head[http::field::content_length], std::to_string(m.body().size()));
    EXPECT_TRUE(head.body().empty());

    auto post = co_await request(s, http::verb::post, "/health");
    EXPECT_EQ(post.result_int(), 405u);
    auto missing = co_await request(s, http::verb::get, "/healthz", false);
    EXPECT_EQ(missing.result_int(), 404u);
    EXPECT_EQ(missing.body(), "");

    // The last request asked to close: the server ends the connection.
    char byte;
    auto [ec, n] = co_await s.async_read_some(net::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, net::error::eof);
  });
  EXPECT_FALSE(ended_);  // still serving
}

TEST_F(Endpoint, OversizedHeaderIsRefused) {
  start();
  run([](tcp::endpoint ep) -> net::awaitable<void> {
    tcp::socket s(co_await net::this_coro::executor);
    co_await connect(s, ep);
    // The filler alone is 16384 bytes, meant to exceed the header limit that start() leaves at its
    // default.
    const std::string req =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(16 * 1024, 'a') + "\r\n\r\n";
    // The write's error is ignored, since the server may answer and close before it has taken the
    // whole request.
    co_await net::async_write(s, net::buffer(req), kTuple);
    std::string reply;
    // Without a completion condition this reads until an error, so end of file is the normal end
    // and reply then holds everything sent.
    auto [ec, n] = co_await net::async_read(s, net::dynamic_buffer(reply), kTuple);
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 431 "));
  });
}

TEST_F(Endpoint, SilentClientIsDisconnected) {
  // Far shorter than the five seconds of run(), so a server that ignores the limit fails the test
  // by time-out.
  start(HttpLimits{.idle_timeout = 200ms});
  run([](tcp::endpoint ep) -> net::awaitable<void> {
    tcp::socket s(co_await net::this_coro::executor);
    co_await connect(s, ep);
    char byte;
    auto [ec, n] = co_await s.async_read_some(net::buffer(&byte, 1), kTuple);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  });
}

TEST_F(Endpoint, GarbageIsABadRequest) {
  start();
  run([](tcp::endpoint ep) -> net::awaitable<void> {
    tcp::socket s(co_await net::this_coro::executor);
    co_await connect(s, ep);
    // The first line is no valid request line, yet the client must get an answer and not just a
    // closed connection.
    const std::string req = "NOT HTTP AT ALL\r\n\r\n";
    co_await net::async_write(s, net::buffer(req), kTuple);
    std::string reply;
    co_await net::async_read(s, net::dynamic_buffer(reply), kTuple);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 "));
  });
}

TEST(ServeMetrics, BindErrorsEndTheTask) {
  net::io_context ioc;
  // Port 0 lets the system choose a free port. The acceptor keeps it occupied through the loop,
  // which makes the first case fail to bind.
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  struct Case {
    std::string bind;
    std::string error;
  };
  // The messages are compared whole; 98 is the number Linux gives to an address in use.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port), "Address already in use (os error 98)"},
      {"", "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:port", "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    std::optional<TaskEnd> ended;
    net::co_spawn(ioc, guarded("metrics", serve_metrics(c.bind)),
                  [&](std::exception_ptr, TaskEnd end) { ended.emplace(std::move(end)); });
    // The context stops when a case runs out of work, and run_for would then return at once for
    // the next case.
    ioc.restart();
    ioc.run_for(5s);
    ASSERT_TRUE(ended);
    // The result must be present and must hold an error before error() may be read.
    ASSERT_TRUE(ended->result);
    ASSERT_FALSE(*ended->result);
    EXPECT_EQ(ended->result->error().message, c.error);
  }
}

}  // namespace
}  // namespace driftwire
