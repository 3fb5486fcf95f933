/*
 * Cuts a WebSocket URL from left to right: the scheme picks TLS and the default port, the
 * authority gives host and port, and the remainder becomes the request target. The first step that
 * fails returns its error text, so a caller never sees a half-filled result.
 */
#include "upstream/ws_url.hpp"

#include <charconv>

#include "base/ascii_text.hpp"
#include "base/url_authority.hpp"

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
  // The authority ends at the first of these, so an '@' or ':' in the path or query can't be taken
  // for user information or a port.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  auto parts = split_authority(authority);
  if (!parts) return Unexpected{std::move(parts).error()};
  if (parts->host.empty()) return Unexpected{std::string("URL has no host")};
  out.host = std::string(parts->host);

  const std::uint16_t default_port = out.port;
  // "host:" with nothing after the colon keeps the scheme's default.
  if (const auto& port_text = parts->port; port_text && !port_text->empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    // The end check rejects "80x", where from_chars stops early without an error.
    if (ec != std::errc() || end != port_text->data() + port_text->size() || value > 65535)
      return Unexpected{"invalid port \"" + std::string(*port_text) + "\""};
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host_header = host_header(out.host, out.port, default_port);

  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos)
    tail = tail.substr(0, hash);
  if (tail.empty() || tail.front() != '/') out.target += '/';
  out.target += tail;
  return out;
}

}  // namespace driftwire
