/*
 * Follows a NATS subject with a synchronous subscription, pulling one message at a time and
 * handing its data to the printer. Settings are checked before connecting, so a bad server list
 * ends with 2 without touching the network. The loop then runs until the printer stops it, giving
 * 0, or the subscription reports an error other than a timeout, giving 1.
 */
#include "nats_source.hpp"

#include <cstdio>
#include <cstdlib>

#include "outputs/nats/nats_client.hpp"

namespace driftwire::tail {
namespace {

// Longest single wait for a message; running out is normal and just gives the loop a turn to
// flush.
constexpr std::int64_t kWaitMs = 500;

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "driftwire-tail: %s\n", message.c_str());
  return status;
}

}  // namespace

int follow_nats(const std::string& url, const std::string& subject, EventPrinter& printer) {
  auto servers = nats::parse_server_list(url);
  if (!servers) return fail(2, servers.error());
  auto auth = nats::auth_from("", [](const char* name) { return std::getenv(name); });
  if (!auth) return fail(2, auth.error());

  nats::ClientSettings settings;
  settings.servers = std::move(*servers);
  settings.auth = std::move(*auth);
  settings.name = "driftwire-tail";
  auto options = nats::make_options(settings);
  if (!options) return fail(1, options.error());
  const std::string shown = nats::redact_urls(url);

  natsConnection* raw = nullptr;
  natsStatus s = natsConnection_Connect(&raw, options->get());
  if (s != NATS_OK)
    return fail(1, "cannot connect to NATS at " + shown + ": " + nats::error_text(s));
  // From here `conn` owns the connection, so the early return below releases it too.
  nats::ConnectionPtr conn(raw);
  natsSubscription* sub = nullptr;
  s = natsConnection_SubscribeSync(&sub, conn.get(), subject.c_str());
  if (s != NATS_OK) return fail(2, "cannot subscribe to " + subject + ": " + nats::error_text(s));
  // Never drop messages inside the client: a slow terminal slows the reading.
  natsSubscription_SetPendingLimits(sub, -1, -1);

  int status = 0;
  for (;;) {
    natsMsg* m = nullptr;
    s = natsSubscription_NextMsg(&m, sub, kWaitMs);
    if (s == NATS_TIMEOUT) {
      if (!printer.flush()) break;
      continue;
    }
    if (s != NATS_OK) {
      status = fail(1, "NATS connection to " + shown + " lost: " + nats::error_text(s));
      break;
    }
    // `json` points into the message's data, so `msg` has to live until print returns.
    nats::MsgPtr msg(m);
    const std::string_view json(natsMsg_GetData(m),
                                static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    if (!printer.print(json)) break;
    // Everything that arrived is out before the next wait, so `| jq` sees
    // events as they come while a busy stream still gets large writes.
    int pending = 0;
    // With three messages queued, taking the first leaves two pending and nothing is flushed; the
    // flush comes after the third.
    natsSubscription_GetPending(sub, &pending, nullptr);
    if (pending == 0 && !printer.flush()) break;
  }
  // Destroyed by hand while `conn` is still open; the connection goes when the function returns.
  natsSubscription_Destroy(sub);
  return status;
}

}  // namespace driftwire::tail
