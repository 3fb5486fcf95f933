/*
 * Turns a configured "host:port" text into a listening acceptor in two stages. The text is split
 * and checked first, without I/O; then a coroutine looks the host up and tries the resulting
 * endpoints in the resolver's order. Failures of the parsing, the lookup and the socket calls come
 * back as Error values.
 */
#include "base/tcp_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/error_report.hpp"
#include "base/no_throw.hpp"

namespace driftwire {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

Error invalid_input(std::string_view message) { return Error{std::string(message), {}}; }

}  // namespace

Result<BindAddress, Error> parse_bind_address(std::string_view bind) {
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string_view::npos) return Unexpected{invalid_input("invalid socket address")};
  std::string_view host = bind.substr(0, colon);
  const std::string_view port_text = bind.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, err] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" leaves `end` short of
  // the text, and "65536" sets a range error.
  if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size())
    return Unexpected{invalid_input("invalid port value")};
  // The size test keeps a lone "[" from counting as both brackets. "[]" becomes empty here, so the
  // empty-host check has to follow.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return Unexpected{invalid_input("invalid socket address")};
  return BindAddress{std::string(host), port};
}

net::awaitable<Result<tcp::acceptor, Error>> open_tcp_listener(std::string_view bind, int backlog) {
  // `parsed` owns its copy of the host, so `bind` is not read again once the lookup suspends.
  auto parsed = parse_bind_address(bind);
  if (!parsed) co_return Unexpected{std::move(parsed).error()};
  const auto executor = co_await net::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                                        tcp::resolver::numeric_service, kNoThrow);
  if (rec)
    co_return Unexpected{Error{"failed to lookup address information: " + rec.message(), {}}};
  if (results.empty()) co_return Unexpected{invalid_input("could not resolve to any address")};

  boost::system::error_code last;
  for (const auto& entry : results) {
    boost::system::error_code ec;
    // A fresh acceptor for each address: one that failed part way closes its socket on leaving the
    // loop body.
    tcp::acceptor candidate(executor);
    candidate.open(entry.endpoint().protocol(), ec);
    if (!ec) candidate.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) candidate.bind(entry.endpoint(), ec);
    if (!ec) candidate.listen(backlog, ec);
    if (!ec) co_return std::move(candidate);
    last = ec;
  }
  co_return Unexpected{Error{io_error_text(last), {}}};
}

}  // namespace driftwire
