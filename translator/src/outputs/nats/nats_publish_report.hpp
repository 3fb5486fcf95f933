// What both publishers log and count about single events: one without JSON,
// one too large for the server, and publishes that went out or failed.
#pragma once

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "channel/published_event.hpp"

namespace driftwire::nats {

class PublishReport {
 public:
  // An event of `bytes` of JSON that the server does not take: counted as
  // dropped and logged.
  static void oversized(const PublishedEvent& pe, std::size_t bytes, std::int64_t max_payload);

  // A publish handed to the client: counted; ends a run of failures.
  void published();

  // A publish the client refused: counted, and logged once per run of
  // failures.
  void failed(natsStatus s);

 private:
  bool failing_ = false;
};

}  // namespace driftwire::nats
