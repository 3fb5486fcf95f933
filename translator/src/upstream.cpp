/*
 * Holds the connection to the upstream and reconnects after it ends. run_upstream() puts
 * upstream_loop() on a strand; each turn reads the cursor, builds the URL from it and awaits
 * run_connection(), which resolves, connects, adds TLS when the URL asks for it and passes the
 * stream on to the WebSocket handshake and the read loop. Binary messages go from there to
 * handle_binary_message(), together with the cursor flusher and the event sender. A connection's
 * end comes back as a Result, and both a value and an error lead to a backoff and another attempt;
 * a cursor read error ends the loop.
 */
#include "upstream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "driftwire/core/json_writer.hpp"
#include "logging.hpp"
#include "metrics.hpp"
#include "reconnect_policy.hpp"
#include "ws_url.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes an awaited operation return its error code as a value, so that failures are tested in
// place and turned into a Result instead of being thrown.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// 64 MiB. Beast fails the read of a larger message, which ends the connection with an error.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// Longer than any process will run; keeps second counts from overflowing the clock.
constexpr std::uint64_t kMaxLimitSecs = std::uint64_t{100} * 365 * 24 * 3600;

using ConnectionResult = Result<Ok, Error>;

Error to_error(const beast::error_code& ec) { return Error{ec.message(), {}}; }

std::chrono::seconds limit_secs(std::uint64_t secs) {
  // The cap is 3,153,600,000 seconds, about 3.2e18 nanoseconds, which still fits a signed 64-bit
  // count (about 9.2e18) with room for the current time. Taking the minimum before the cast also
  // keeps a huge setting from turning negative.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxLimitSecs)));
}

// "Some(CloseFrame { code: 1000, reason: \"bye\" })", or "None" for a close
// message without a status code.
std::string close_frame_debug(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "None";
  std::string out = "Some(CloseFrame { code: " + std::to_string(cr.code) + ", reason: ";
  // Written as a JSON string, so quotes and control characters in the peer's reason are escaped.
  append_json_string(out, std::string_view(cr.reason.data(), cr.reason.size()));
  out += " })";
  return out;
}

// Reads and handles messages until the connection ends.
template <class Ws>
net::awaitable<ConnectionResult> stream_messages(Ws& ws, const ConnectionSettings& settings,
                                                 const WantedCollections& wanted,
                                                 const EventSender& events) {
  CursorFlusher flusher(settings.cursor_path, settings.cursor_flush_secs, Clock::now());
  // Beast answers a ping inside the pending read, with the same payload, and
  // completes the read only with the next message; the pong has been written
  // before that read goes on. A broken pipe while a ping is being answered is
  // therefore the pong's write failing.
  bool answering_ping = false;
  auto on_control = [&](websocket::frame_type kind, beast::string_view) {
    // No flush is needed for a close frame: the pending read then completes with error::closed,
    // and that branch makes the final flush.
    if (kind == websocket::frame_type::close) return;
    answering_ping = kind == websocket::frame_type::ping;
    // Pings and pongs also drive the flush, because on a connection that carries only control
    // frames the read below does not complete.
    flusher.periodic_flush(Clock::now());
  };
  ws.control_callback(on_control);

  beast::flat_buffer buffer;
  for (;;) {
    // Forgets a ping handled during the previous read, so that a later broken pipe is not blamed
    // on its pong.
    answering_ping = false;
    auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
    if (ec) {
      // The callback refers to this coroutine's locals, while the stream belongs to the caller and
      // outlives them, so it is removed before returning.
      ws.control_callback();
      if (ec == websocket::error::closed) {
        const std::string cf = close_frame_debug(ws.reason());
        DW_LOG(log::Level::kWarn, log::kTargetUpstream, "upstream sent close frame",
               {{"cf", log::Text{cf}}});
        flusher.final_flush();
        co_return Ok{};
      }
      // The peer dropped the connection without a closing handshake. This counts as a clean end,
      // just as a close frame does.
      if (ec == net::error::eof) {
        flusher.final_flush();
        co_return Ok{};
      }
      if (answering_ping && ec == net::error::broken_pipe) {
        const std::string err = ec.message();
        DW_LOG(log::Level::kWarn, log::kTargetUpstream, "pong send failed",
               {{"err", log::Text{err}}});
        flusher.final_flush();
        co_return Ok{};
      }
      // Every other error, an idle timeout or an oversized message among them, is passed up as a
      // failure, and final_flush() is not called on this path.
      co_return Unexpected{to_error(ec)};
    }
    if (ws.got_text()) {
      DW_LOG(log::Level::kWarn, log::kTargetUpstream, "unexpected text frame",
             {{"len", static_cast<std::uint64_t>(n)}});
    } else {
      // A flat_buffer is contiguous and is emptied after each message, so its first n bytes are
      // exactly the message just read.
      const auto data = buffer.data();
      handle_binary_message(Bytes(static_cast<const std::uint8_t*>(data.data()), n),
                            wall_clock_us(), flusher, wanted, events);
    }
    // Without this the next message would be appended behind the old one, and data() would still
    // begin with the old one.
    buffer.consume(n);
    flusher.periodic_flush(Clock::now());
  }
}

// The WebSocket handshake on a connected (and, for wss, TLS-secured) stream,
// then the message loop.
template <class Ws>
net::awaitable<ConnectionResult> handshake_and_stream(Ws& ws, const WsUrl& url,
                                                      const ConnectionSettings& settings,
                                                      const WantedCollections& wanted,
                                                      const EventSender& events) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  // The request carries only what RFC 6455 needs.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  // Kept because its status line is logged after the upgrade.
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, kNoThrow);
  if (ec) co_return Unexpected{to_error(ec)};

  // From here on the WebSocket layer keeps time: the idle limit with
  // keep-alive pings, and the handshake limit for the closing handshake.
  beast::get_lowest_layer(ws).expires_never();
  // A setting of 0 switches its limit off. With keep-alive pings Beast sends a ping once half the
  // idle limit has passed in silence: at 60 seconds, a peer quiet for 30 is pinged, and the
  // connection is dropped only if nothing arrives by 60.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = settings.handshake_timeout_secs == 0
                                 ? websocket::stream_base::none()
                                 : limit_secs(settings.handshake_timeout_secs);
  limits.idle_timeout = settings.idle_timeout_secs == 0 ? websocket::stream_base::none()
                                                        : limit_secs(settings.idle_timeout_secs);
  limits.keep_alive_pings = true;
  ws.set_option(limits);

  const std::string status =
      std::to_string(response.result_int()) + " " + std::string(response.reason());
  DW_LOG(log::Level::kInfo, log::kTargetUpstream, "upstream upgraded",
         {{"status", log::Text{status}}});
  // Set only once the upgrade has succeeded; upstream_loop() puts the gauge back to 0 after the
  // connection ends.
  metrics::upstream_connected().set(1);
  co_return co_await stream_messages(ws, settings, wanted, events);
}

// Roots are loaded afresh for every attempt, so that a changed bundle (or
// SSL_CERT_FILE / SSL_CERT_DIR) takes effect at the next reconnect.
Result<std::unique_ptr<ssl::context>, Error> make_tls_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Unexpected{to_error(ec)};
  // A client without verify_peer would complete the handshake even when the certificate or the
  // name set by expect_peer() does not match.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Unexpected{to_error(ec)};
  return ctx;
}

// Sets SNI and the name (or address) the certificate must carry.
beast::error_code expect_peer(SSL* ssl, const std::string& host) {
  beast::error_code ec;
  // Parsing serves only to tell an address from a name, so the error it gives for a name is
  // expected and cleared below.
  net::ip::make_address(host, ec);
  const bool is_address = !ec;
  ec = {};
  bool ok = false;
  if (is_address) {
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // allows host names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok)
    ec = beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
  return ec;
}

}  // namespace

// The arguments are held by reference across every suspension, so the caller must keep them alive
// until the awaitable completes; upstream_loop() awaits it with its own locals.
net::awaitable<ConnectionResult> run_connection(const ConnectionSettings& settings,
                                                const WantedCollections& wanted,
                                                const EventSender& events) {
  const auto url = parse_ws_url(settings.url);
  if (!url) co_return Unexpected{Error{url.error(), {}}};
  const bool limited = settings.handshake_timeout_secs != 0;
  // One deadline covers the connect, the TLS handshake and the WebSocket handshake together. It is
  // fixed before the name lookup, so with a limit of 10 seconds a lookup that takes 3 leaves 7 for
  // the rest. With a setting of 0 it is not applied.
  const auto deadline = Clock::now() + limit_secs(settings.handshake_timeout_secs);

  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url->host, std::to_string(url->port), kNoThrow);
  if (resolve_ec) co_return Unexpected{to_error(resolve_ec)};

  beast::tcp_stream stream(executor);
  if (limited) stream.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, kNoThrow);
  if (connect_ec) co_return Unexpected{to_error(connect_ec)};

  if (!url->tls) {
    // The move carries the stream's deadline along, so it still bounds the upgrade.
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    co_return co_await handshake_and_stream(ws, *url, settings, wanted, events);
  }

  auto ctx = make_tls_context();
  if (!ctx) co_return Unexpected{std::move(ctx).error()};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream), **ctx);
  // Must come before the handshake: SNI travels in the client's first message, and the expected
  // name is checked while the certificate is verified.
  if (auto ec = expect_peer(ws.next_layer().native_handle(), url->host))
    co_return Unexpected{to_error(ec)};
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
  if (tls_ec) co_return Unexpected{to_error(tls_ec)};
  co_return co_await handshake_and_stream(ws, *url, settings, wanted, events);
}

namespace {

// The loop itself; ends only with the cursor file's error, stored in `failure`.
net::awaitable<void> upstream_loop(UpstreamSettings settings, EventSender events,
                                   std::optional<Error>& failure) {
  const WantedCollections wanted(settings.wanted_collections.begin(),
                                 settings.wanted_collections.end());
  std::uint64_t backoff_ms = settings.reconnect_min_delay_ms;
  net::steady_timer timer(co_await net::this_coro::executor);

  for (;;) {
    metrics::upstream_connected().set(0);
    // Read again for each attempt, so that a reconnect resumes from the position last saved in the
    // file.
    auto cursor = read_cursor(settings.cursor_path);
    if (!cursor) {
      // Reported through the reference because the coroutine itself returns nothing;
      // run_upstream() turns it into the task's error.
      failure = std::move(cursor).error();
      co_return;
    }

    ConnectionSettings attempt;
    attempt.url = connect_url(settings.upstream_url, *cursor);
    attempt.cursor_path = settings.cursor_path;
    attempt.cursor_flush_secs = settings.cursor_flush_secs;
    attempt.handshake_timeout_secs = settings.handshake_timeout_secs;
    attempt.idle_timeout_secs = settings.idle_timeout_secs;
    const std::string starting = cursor_debug(*cursor);
    DW_LOG(log::Level::kInfo, log::kTargetUpstream, "connecting to upstream",
           {{"url", log::Str{attempt.url}}, {"starting_cursor", log::Text{starting}}});

    const ConnectionResult result = co_await run_connection(attempt, wanted, events);
    // Covers the ways run_connection() returns, including those before the gauge was set to 1.
    metrics::upstream_connected().set(0);
    // Clean means the read loop ended with a close frame, an end of file or a failed pong. It
    // selects the metric's label and is passed on to next_backoff_ms().
    const bool clean = result.has_value();
    if (clean) {
      DW_LOG(log::Level::kWarn, log::kTargetUpstream,
             "upstream loop ended cleanly (stream closed)");
    } else {
      DW_LOG(log::Level::kError, log::kTargetUpstream, "upstream loop exited with error",
             {{"err", log::Text{result.error().message}}});
    }
    metrics::upstream_reconnects(clean ? metrics::ReconnectCause::kCleanEof
                                       : metrics::ReconnectCause::kError)
        .add();
    DW_LOG(log::Level::kInfo, log::kTargetUpstream, "reconnecting after backoff",
           {{"backoff_ms", std::uint64_t{backoff_ms}}});

    // Waits of any length, in steps the clock can represent.
    for (std::uint64_t left = backoff_ms; left > 0;) {
      const std::uint64_t step = std::min<std::uint64_t>(left, kMaxLimitSecs * 1000);
      timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
      co_await timer.async_wait(kNoThrow);
      left -= step;
    }
    // Worked out after the wait, so the value logged above is the one actually waited.
    backoff_ms = next_backoff_ms(backoff_ms, clean, settings.reconnect_min_delay_ms,
                                 settings.reconnect_max_delay_ms);
  }
}

}  // namespace

net::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events) {
  // Beast's WebSocket stream runs timers and a pong write beside the pending
  // read; on a multi-threaded runtime they must share one strand.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  // Written on the strand and read only after the co_await below has finished. This frame is
  // suspended meanwhile, so the reference stays valid and needs no lock.
  std::optional<Error> failure;
  co_await net::co_spawn(strand, upstream_loop(std::move(settings), std::move(events), failure),
                         net::use_awaitable);
  // The task has no successful end: the caller gets the cursor's error, or the fallback text if
  // the loop returned without one.
  co_return Unexpected{failure ? std::move(*failure) : Error{"upstream loop ended", {}}};
}

}  // namespace driftwire
