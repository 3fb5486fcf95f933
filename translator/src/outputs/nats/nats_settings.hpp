// The NATS publisher's settings from the [translator.nats] table and the
// environment, checked at start so that a mistake stops the service with a
// clear message instead of failing later on every attempt.
#pragma once

#include "shell/config.hpp"
#include "base/error.hpp"
#include "outputs/nats/nats_auth.hpp"
#include "outputs/nats/nats_publisher.hpp"

namespace driftwire {

// The publisher's settings from `t.nats` (which must be set), the secrets
// from `env`. Refuses two authentication methods at once, a credentials
// file that cannot be read, and a tls_ca_file the TLS library cannot load.
Result<NatsPublisherSettings, Error> nats_publisher_settings(const Translator& t,
                                                             const nats::EnvLookup& env);

}  // namespace driftwire
