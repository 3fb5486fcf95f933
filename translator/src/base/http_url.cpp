/*
 * Cuts a base URL into scheme, authority and path, and refuses what a base cannot have. The scheme
 * sets the default port first, an explicit port may then replace it, and the Host header is built
 * last because it depends on both.
 */
#include "base/http_url.hpp"

#include <charconv>

#include "base/ascii_text.hpp"
#include "base/url_authority.hpp"

namespace driftwire {

Result<HttpUrl, std::string> parse_http_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return Unexpected{std::string("no scheme")};
  const std::string_view scheme = url.substr(0, colon);
  HttpUrl out;
  if (ascii_iequals(scheme, "https")) {
    out.tls = true;
    out.port = 443;
  } else if (ascii_iequals(scheme, "http")) {
    out.port = 80;
  } else {
    return Unexpected{std::string("scheme is not http or https")};
  }
  std::string_view rest = url.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return Unexpected{std::string("a query or fragment")};
  const std::size_t authority_end = rest.find('/');
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Only the authority is searched, so an "@" in the path is allowed.
  if (authority.find('@') != std::string_view::npos)
    return Unexpected{std::string("user information")};

  auto parts = split_authority(authority);
  if (!parts) return Unexpected{std::move(parts).error()};
  if (parts->host.empty()) return Unexpected{std::string("no host")};
  out.host = std::string(parts->host);
  // Saved before an explicit port overwrites out.port, which still holds the scheme's default.
  const std::uint16_t default_port = out.port;
  if (const auto& port_text = parts->port) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    // from_chars stops at the first non-digit, so "80a" yields 80 and is caught only by the end
    // check; 65536 parses but is out of range.
    if (port_text->empty() || ec != std::errc() || end != port_text->data() + port_text->size() ||
        value == 0 || value > 65535)
      return Unexpected{std::string("invalid port")};
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host_header = host_header(out.host, out.port, default_port);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.path = std::string(path);
  return out;
}

}  // namespace driftwire
