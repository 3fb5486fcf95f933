/*
 * Turns the outcome of single events into metrics and log lines, with one flag that limits the
 * warnings for consecutive failures but not their count.
 */
#include "outputs/nats/nats_publish_report.hpp"

#include <string>

#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "outputs/nats/nats_client.hpp"
#include "outputs/nats/nats_message.hpp"

namespace driftwire::nats {

void PublishReport::oversized(const PublishedEvent& pe, std::size_t bytes,
                              std::int64_t max_payload) {
  // Leaves failing_ alone: an oversized event neither starts nor ends a run of failures.
  metrics::events_dropped(metrics::DropReason::kNatsOversized).add();
  const std::string id = msg_id_text(pe.id());
  DW_LOG(log::Level::kWarn, log::kTargetNats, "event too large for NATS",
         {{"msg_id", log::Str{id}},
          {"bytes", static_cast<std::uint64_t>(bytes)},
          {"max_payload", max_payload}});
}

void PublishReport::published() {
  metrics::nats_published().add();
  // Allows the next warning: two failures, a success and another failure count three errors and
  // log two lines.
  failing_ = false;
}

void PublishReport::failed(natsStatus s) {
  metrics::nats_publish_errors().add();
  if (failing_) return;  // one line per run of failures
  failing_ = true;
  const std::string err = error_text(s);
  DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS publish failed", {{"err", log::Text{err}}});
}

}  // namespace driftwire::nats
