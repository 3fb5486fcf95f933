// The NATS C client as the translator and driftwire-tail use it: owning
// handles, the connection options built from the server list, the secrets and
// the TLS settings, and readable error texts.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>

#include "driftwire/core/result.hpp"
#include "outputs/nats/nats_auth.hpp"
#include "outputs/nats/nats_url.hpp"

namespace driftwire::nats {

struct OptionsDeleter {
  void operator()(natsOptions* o) const noexcept { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
  void operator()(natsConnection* c) const noexcept { natsConnection_Destroy(c); }
};
struct MsgDeleter {
  void operator()(natsMsg* m) const noexcept { natsMsg_Destroy(m); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionDeleter>;
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

struct ClientSettings {
  ServerList servers;
  Auth auth;
  std::string tls_ca_file;  // empty: the system's trusted roots
  std::string name;         // shown by the server for this connection
  // The client's own reconnection after a lost connection: the wait between
  // attempts; it tries for as long as the connection object lives.
  std::uint64_t reconnect_wait_ms = 500;
};

// Connection options: the servers in the order given, TLS for tls:// lists
// (with the server's certificate and host name checked), the one
// authentication method, and unlimited reconnection. The error names what
// could not be set up (a CA file that cannot be loaded, for instance).
Result<OptionsPtr, std::string> make_options(const ClientSettings& settings);

// The text of the client's last error on this thread for status `s`, without
// the client's source location; secrets inside URLs redacted.
std::string error_text(natsStatus s);

// The error text a connection reports for itself (e.g. why it was closed);
// empty when it has none.
std::string connection_error_text(natsConnection* nc);

}  // namespace driftwire::nats
