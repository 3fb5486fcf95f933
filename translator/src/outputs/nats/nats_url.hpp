// The server list of a NATS connection as the configuration and
// driftwire-tail give it, and URLs made safe for logs. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driftwire/core/result.hpp"

namespace driftwire::nats {

struct ServerList {
  std::vector<std::string> urls;  // each nats://HOST[:PORT] or tls://HOST[:PORT]
  bool tls = false;               // every URL is tls://
};

// Splits a comma-separated list (spaces around entries allowed) and checks
// every entry: nats:// or tls:// (the same scheme for all: TLS is set for the
// whole connection), a host (a name, an IPv4 address or a bracketed IPv6
// address), an optional port from 1 to 65535, nothing after it. An entry
// that carries a user or password is refused: secrets come from the
// environment or a credentials file, never from a URL. Error texts show
// every URL redacted.
Result<ServerList, std::string> parse_server_list(std::string_view text);

// `text` with the user and password of every URL in it replaced by "***".
std::string redact_urls(std::string_view text);

}  // namespace driftwire::nats
