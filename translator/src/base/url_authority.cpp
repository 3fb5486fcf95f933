/*
 * Takes a URL authority apart into host and port text, and builds a Host header value from a host
 * and a numeric port. The split does not check that the port is a number, and its views point into
 * the caller's text, which must outlive them.
 */
#include "base/url_authority.hpp"

namespace driftwire {

Result<AuthorityParts, std::string> split_authority(std::string_view authority) {
  AuthorityParts out{authority, std::nullopt};
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected{std::string("invalid IPv6 host")};
    out.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // For "[::1]:80" `after` is ":80"; for "[::1]:" the port is present but empty, unlike
      // "[::1]", which has none.
      if (after.front() != ':') return Unexpected{std::string("invalid characters after host")};
      out.port = after.substr(1);
    }
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    out.host = authority.substr(0, c);
    out.port = authority.substr(c + 1);
  }
  return out;
}

std::string host_header(std::string_view host, std::uint16_t port, std::uint16_t default_port) {
  // Built by appending: g++ 12 reports a false -Wrestrict overlap for
  // operator+ and insert(0, ...) on strings here.
  std::string out;
  // `host` must come without brackets, or they would be doubled.
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  if (port != default_port) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

}  // namespace driftwire
