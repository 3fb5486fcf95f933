// Splits an http:// or https:// URL into what an HTTP client needs. Plain
// text work, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct HttpUrl {
  bool tls = false;
  std::string host;  // as written, without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string host_header;  // host, with brackets and ":port" when not the default
  std::string path;         // without a trailing "/"; empty for the root
};

// Accepts "http" (default port 80) and "https" (default port 443), in any
// letter case, with a host, an optional port and an optional path. User
// information, a query and a fragment are refused: the URL is a base that
// paths are appended to. The error text says what is wrong.
Result<HttpUrl, std::string> parse_http_url(std::string_view url);

}  // namespace driftwire
