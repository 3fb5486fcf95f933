// The authority part of a URL ("host", "host:port", "[v6]", "[v6]:port"), as
// the relay's ws:// URL and the key directory's http(s):// URL both read it.
// Plain text work, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct AuthorityParts {
  std::string_view host;                 // without the brackets of an IPv6 literal
  std::optional<std::string_view> port;  // the text after ':', when there is one
};

// Splits `authority` (user information already removed). Fails with
// "invalid IPv6 host" or "invalid characters after host".
Result<AuthorityParts, std::string> split_authority(std::string_view authority);

// The Host header for `host`: in brackets when it is an IPv6 literal, with
// ":port" unless `port` is the scheme's `default_port`.
std::string host_header(std::string_view host, std::uint16_t port, std::uint16_t default_port);

}  // namespace driftwire
