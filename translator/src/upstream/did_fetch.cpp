/*
 * Turns a DID into the place its document is read from, then fetches it with a single GET over TCP
 * or TLS. document_source only checks and assembles text; fetch_did_document runs the lookup,
 * connection, handshake and exchange against a timer. I/O errors come back as text, so the caller
 * gets either a body or a reason. A redirect ends the fetch like any other status that is not 200.
 */
#include "upstream/did_fetch.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <charconv>
#include <variant>

#include "base/ascii_text.hpp"
#include "base/no_throw.hpp"
#include "upstream/name_lookup.hpp"
#include "upstream/tls_client.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using FetchResult = Result<std::string, std::string>;

constexpr std::string_view kPlcPrefix = "did:plc:";
constexpr std::string_view kWebPrefix = "did:web:";
constexpr std::size_t kPlcIdLength = 24;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// Refuses 0, 1, 8, 9 and capitals, and also '/', '?' and '%', so an accepted identifier cannot
// change the shape of the request path it is put into.
bool is_base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// A domain name: dot-separated labels of letters, digits and inner hyphens,
// at most 253 characters, whose last label is not all digits (so no IPv4
// literal either). Ports, paths and percent-encoding are not domain names.
bool is_domain_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  while (!host.empty()) {
    // "a.example.com" is taken as "a", "example", "com". On the last pass dot is npos, so substr
    // takes all that remains and host becomes empty, which ends the loop.
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    // The empty label catches a leading dot and two dots in a row.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    last = label;
    host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    // After "example.com." host is empty just as after "example.com"; only dot tells them apart.
    if (dot != std::string_view::npos && host.empty()) return false;  // a trailing dot
  }
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

// One request and one response on a stream that is already connected, plain or TLS. `source` is
// held by reference across the suspensions, so it must outlive the coroutine.
template <class Stream>
net::awaitable<FetchResult> exchange(Stream& stream, const DocumentSource& source) {
  http::request<http::empty_body> request{http::verb::get, source.target, 11};
  request.set(http::field::host, source.host_header);
  request.set(http::field::accept, "application/did+ld+json, application/json");
  request.set(http::field::user_agent, "driftwire-translator");
  request.set(http::field::connection, "close");
  auto [write_ec, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_ec) co_return Unexpected{write_ec.message()};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Both limits are set before the read, so an oversized answer ends it with an error instead of
  // being collected in full. Too large a header is reported through the general read error below.
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxDidDocumentBytes);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (read_ec == http::error::body_limit)
    co_return Unexpected{std::string("document larger than 64 KiB")};
  if (read_ec) co_return Unexpected{read_ec.message()};
  const auto& response = parser.get();
  if (response.result() != http::status::ok)
    co_return Unexpected{"HTTP status " + std::to_string(response.result_int())};
  co_return std::move(parser.release().body());
}

net::awaitable<FetchResult> fetch(const DocumentSource& source, ssl::context* tls) {
  const auto executor = co_await net::this_coro::executor;
  const auto endpoints = co_await look_up(source.connect_host, std::to_string(source.port));
  if (!endpoints) co_return Unexpected{endpoints.error().message()};
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await net::async_connect(socket, *endpoints, kNoThrow);
  if (connect_ec) co_return Unexpected{connect_ec.message()};
  // Plain HTTP leaves before `tls` is looked at, so a null context matters for https sources only.
  if (!source.tls) co_return co_await exchange(socket, source);
  if (tls == nullptr) co_return Unexpected{std::string("no TLS context")};

  // The stream refers to the socket without owning it, so the socket is declared first and
  // destroyed last.
  ssl::stream<tcp::socket&> stream(socket, *tls);
  // Must come before the handshake, during which the certificate is presented. It uses tls_name,
  // not connect_host, because the two differ when the test authority is in use.
  if (auto ec = expect_peer(stream.native_handle(), source.tls_name))
    co_return Unexpected{ec.message()};
  auto [tls_ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (tls_ec) co_return Unexpected{tls_ec.message()};
  co_return co_await exchange(stream, source);
}

// kNoThrow lets the wait end quietly when the fetch finishes first and the timer is cancelled.
net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(kNoThrow);
}

}  // namespace

Result<DocumentSource, std::string> document_source(std::string_view did, const HttpUrl& plc,
                                                    std::string_view web_authority_for_tests) {
  DocumentSource out;
  if (did.starts_with(kPlcPrefix)) {
    const std::string_view id = did.substr(kPlcPrefix.size());
    if (id.size() != kPlcIdLength || !std::all_of(id.begin(), id.end(), is_base32_lower))
      return Unexpected{std::string("not a did:plc identifier")};
    out.tls = plc.tls;
    out.connect_host = plc.host;
    out.port = plc.port;
    out.tls_name = plc.host;
    out.host_header = plc.host_header;
    // The whole DID goes into the path, prefix included: a plc.path of "/x" gives "/x/did:plc:"
    // followed by the identifier.
    out.target = plc.path + "/" + std::string(did);
    return out;
  }
  if (did.starts_with(kWebPrefix)) {
    const std::string_view host = did.substr(kWebPrefix.size());
    // A DID that carries a port or path fails here on its '%' or ':', so port and target below are
    // fixed.
    if (!is_domain_name(host)) return Unexpected{std::string("did:web host is not a domain name")};
    out.tls = true;
    out.connect_host = std::string(host);
    out.port = 443;
    out.tls_name = std::string(host);
    out.host_header = std::string(host);
    out.target = "/.well-known/did.json";
    // Redirects the connection only: "localhost:8443" gives connect_host "localhost" and port
    // 8443, while tls_name and host_header keep the DID's host.
    if (!web_authority_for_tests.empty()) {
      const std::size_t colon = web_authority_for_tests.rfind(':');
      unsigned port = 0;
      const std::string_view port_text = web_authority_for_tests.substr(colon + 1);
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      out.connect_host = std::string(web_authority_for_tests.substr(0, colon));
      out.port = static_cast<std::uint16_t>(port);
    }
    return out;
  }
  return Unexpected{std::string("not a did:plc or did:web DID")};
}

net::awaitable<FetchResult> fetch_did_document(const DocumentSource& source, ssl::context* tls) {
  using namespace net::experimental::awaitable_operators;
  // One time budget covers lookup, connect, handshake and exchange together. The side that
  // finishes first cancels the other; index 0 is the fetch, whether it brought a body or an error,
  // and index 1 the timer.
  auto outcome = co_await (fetch(source, tls) || sleep_for(kDidFetchTimeout));
  if (outcome.index() == 1) co_return Unexpected{std::string("timed out")};
  co_return std::move(std::get<0>(outcome));
}

}  // namespace driftwire
