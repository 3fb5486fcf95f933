/*
 * Builds the NATS client options from the settings and turns the client's errors into text fit for
 * logs. make_options applies servers, timeouts, reconnection, TLS and authentication in turn, and
 * gives up at the first failure with a text that names the step. Every text taken from the
 * client's last error passes through without_location, which strips the source position and
 * redacts URLs.
 */
#include "outputs/nats/nats_client.hpp"

#include <vector>

namespace driftwire::nats {
namespace {

// Bounds on the client's blocking calls, so that a dead or stalled server
// never holds the calling thread for long.
constexpr std::int64_t kConnectTimeoutMs = 2000;
constexpr std::int64_t kWriteDeadlineMs = 5000;

// The client prefixes its texts with "(file.c:123): ".
std::string without_location(const char* text) {
  std::string out = text ? text : "";
  if (out.starts_with('(')) {
    // In "(conn.c:12): timeout" the match is at index 10, so 13 characters go and "timeout"
    // remains. A text with a parenthesis but no such ending is left whole.
    const std::size_t end = out.find("): ");
    if (end != std::string::npos) out.erase(0, end + 3);
  }
  return redact_urls(out);
}

Result<OptionsPtr, std::string> failed(std::string_view what, natsStatus s) {
  return Unexpected{std::string(what) + ": " + error_text(s)};
}

}  // namespace

std::string error_text(natsStatus s) {
  // The client keeps this error per thread, so call this on the thread of the failed call and
  // before making another one.
  std::string text = without_location(nats_GetLastError(nullptr));
  return text.empty() ? natsStatus_GetText(s) : text;
}

std::string connection_error_text(natsConnection* nc) {
  const char* text = nullptr;
  const natsStatus s = natsConnection_GetLastError(nc, &text);
  // No error recorded on the connection gives an empty text, not the text for an OK status.
  if (s == NATS_OK) return {};
  std::string out = without_location(text);
  return out.empty() ? natsStatus_GetText(s) : out;
}

Result<OptionsPtr, std::string> make_options(const ClientSettings& settings) {
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK)
    return failed("cannot create NATS options", s);
  // Owned from here on, so each early return below frees the options.
  OptionsPtr opts(raw);

  std::vector<const char*> urls;
  for (const std::string& url : settings.servers.urls) urls.push_back(url.c_str());
  natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
  // Each setter runs only while the earlier ones succeeded, so s still holds the first failure at
  // the check below. Without randomizing, servers are tried in the order configured.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts.get(), true);
  if (s == NATS_OK && !settings.name.empty())
    s = natsOptions_SetName(opts.get(), settings.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts.get(), kWriteDeadlineMs);
  // A negative count means the client never stops trying to reconnect.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectWait(opts.get(),
                                     static_cast<std::int64_t>(settings.reconnect_wait_ms));
  if (s != NATS_OK) return failed("cannot set NATS options", s);

  // The client does not switch TLS on for tls:// URLs by itself; without
  // this it would talk in the clear to a server that does not ask for TLS.
  if (settings.servers.tls) {
    // The CA file is loaded only when TLS is on; without one, the client's default trust applies.
    if (s = natsOptions_SetSecure(opts.get(), true); s != NATS_OK)
      return failed("cannot enable TLS", s);
    if (!settings.tls_ca_file.empty()) {
      s = natsOptions_LoadCATrustedCertificates(opts.get(), settings.tls_ca_file.c_str());
      if (s != NATS_OK) return failed("cannot load tls_ca_file " + settings.tls_ca_file, s);
    }
  }

  const Auth& auth = settings.auth;
  switch (auth.kind) {
    case Auth::Kind::kToken:
      s = natsOptions_SetToken(opts.get(), auth.token.c_str());
      break;
    case Auth::Kind::kUserPassword:
      s = natsOptions_SetUserInfo(opts.get(), auth.user.c_str(), auth.password.c_str());
      break;
    case Auth::Kind::kCredentialsFile:
      // No separate seed file is given, so the credentials file has to hold both the user JWT and
      // the seed.
      s = natsOptions_SetUserCredentialsFromFiles(opts.get(), auth.credentials_file.c_str(),
                                                  nullptr);
      break;
    case Auth::Kind::kNone:
      break;
  }
  // With no authentication s is still NATS_OK from the checks above, so that case passes.
  if (s != NATS_OK) return failed("cannot set NATS credentials", s);
  return opts;
}

}  // namespace driftwire::nats
