#include "upstream/ws_url.hpp"

#include <charconv>

#include "base/ascii_text.hpp"

namespace driftwire {

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos)
    return Unexpected{"invalid URL (no scheme): \"" + std::string(url) + "\""};
  const std::string_view scheme = url.substr(0, colon);
  WsUrl out;
  if (ascii_iequals(scheme, "wss")) {
    out.tls = true;
    out.port = 443;
  } else if (ascii_iequals(scheme, "ws")) {
    out.port = 80;
  } else {
    return Unexpected{"unsupported URL scheme \"" + std::string(scheme) + "\" (ws or wss)"};
  }

  std::string_view rest = url.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected{std::string("invalid IPv6 host")};
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Unexpected{std::string("invalid characters after host")};
      port_text = after.substr(1);
    }
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (host.empty()) return Unexpected{std::string("URL has no host")};
  out.host = std::string(host);

  const std::uint16_t default_port = out.port;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return Unexpected{"invalid port \"" + std::string(port_text) + "\""};
    out.port = static_cast<std::uint16_t>(value);
  }
  // Both texts are built by appending: g++ 12 reports a false -Wrestrict
  // overlap for operator+ and insert(0, ...) on strings here.
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out.host_header += '[';
  out.host_header += out.host;
  if (v6) out.host_header += ']';
  if (out.port != default_port) {
    out.host_header += ':';
    out.host_header += std::to_string(out.port);
  }

  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos)
    tail = tail.substr(0, hash);
  if (tail.empty() || tail.front() != '/') out.target += '/';
  out.target += tail;
  return out;
}

}  // namespace driftwire
