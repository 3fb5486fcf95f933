/*
 * Turns the configured table and the environment into publisher settings, stopping at the first
 * problem. Servers and authentication are parsed, a credentials file is opened as a test, and
 * connection options are built once as a trial before the settings are returned.
 */
#include "outputs/nats/nats_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_report.hpp"

namespace driftwire {
namespace {

Error nats_error(std::string cause) {
  return Error{"cannot set up NATS publishing", {std::move(cause)}};
}

}  // namespace

Result<NatsPublisherSettings, Error> nats_publisher_settings(const NatsSettings& n,
                                                             NatsRetryDelays retry,
                                                             const nats::EnvLookup& env) {
  auto servers = nats::parse_server_list(n.url);
  if (!servers) return Unexpected{nats_error(servers.error())};
  auto auth = nats::auth_from(n.credentials_file.native(), env);
  if (!auth) return Unexpected{nats_error(auth.error())};
  if (auth->kind == nats::Auth::Kind::kCredentialsFile) {
    // Opened only to learn now whether it can be read; the contents are not looked at here.
    const int fd = ::open(auth->credentials_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return Unexpected{nats_error("cannot read credentials_file " + auth->credentials_file + ": " +
                                   os_error_text(errno))};
    ::close(fd);
  }

  NatsPublisherSettings s;
  s.client.servers = std::move(*servers);
  s.client.auth = std::move(*auth);
  s.client.tls_ca_file = n.tls_ca_file.native();
  s.client.name = "driftwire-translator";
  // The client's own reconnects use just the lower bound as their wait; both bounds go to the
  // publisher's doubling backoff below.
  s.client.reconnect_wait_ms = retry.min_ms;
  s.subject_prefix = n.subject_prefix;
  s.stream =
      StreamSettings{n.stream, n.max_age_hours, n.max_bytes, n.replicas, n.duplicate_window_secs};
  s.retry_min_delay_ms = retry.min_ms;
  s.retry_max_delay_ms = retry.max_ms;
  // Loads the CA file now, so that a bad one is a start-up failure.
  if (auto options = nats::make_options(s.client); !options)
    return Unexpected{nats_error(options.error())};
  // The trial options are already destroyed; the publisher builds its own from these settings when
  // it runs.
  return s;
}

}  // namespace driftwire
