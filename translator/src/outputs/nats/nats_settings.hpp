// The NATS publisher's settings: the [translator.nats] table as written, and
// the publisher's settings derived from it and the environment, checked at
// start so that a mistake stops the service with a clear message instead of
// failing later on every attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "outputs/nats/nats_auth.hpp"
#include "outputs/nats/nats_publisher.hpp"
// What the configuration checks its keys with while it reads them.
#include "outputs/nats/nats_subject.hpp"
#include "outputs/nats/nats_url.hpp"

namespace driftwire {

// Publishing every event into NATS; off when the table is absent.
struct NatsSettings {
  std::string url = "nats://127.0.0.1:4222";  // comma-separated servers; tls://... for TLS
  std::string subject_prefix = "driftwire";
  bool jetstream = false;  // publish with acknowledgements into `stream`
  // The stream, and what a stream we create gets (an existing one is used as it is).
  std::string stream = "DRIFTWIRE";
  std::uint64_t max_age_hours = 24;  // 0: no age limit
  std::uint64_t max_bytes = 0;       // 0: no size limit
  std::uint64_t replicas = 1;
  std::uint64_t duplicate_window_secs = 120;
  std::filesystem::path credentials_file;  // a .creds file; or the DRIFTWIRE_NATS_* variables
  std::filesystem::path tls_ca_file;       // extra CA for tls:// servers
};

// How long the publisher waits between attempts: the upstream's backoff
// bounds, which the NATS client's reconnects follow too.
struct NatsRetryDelays {
  std::uint64_t min_ms = 500;
  std::uint64_t max_ms = 30000;
};

// The publisher's settings from `n`, the secrets from `env`. Refuses two
// authentication methods at once, a credentials file that cannot be read, and
// a tls_ca_file the TLS library cannot load.
Result<NatsPublisherSettings, Error> nats_publisher_settings(const NatsSettings& n,
                                                             NatsRetryDelays retry,
                                                             const nats::EnvLookup& env);

}  // namespace driftwire
