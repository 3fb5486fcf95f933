#include "outputs/nats/nats_publish_report.hpp"

#include <string>

#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "outputs/nats/nats_client.hpp"
#include "outputs/nats/nats_message.hpp"

namespace driftwire::nats {

std::optional<std::string_view> PublishReport::json_of(const PublishedEvent& pe) {
  // An event too large for an IPC frame still has its JSON; max_payload
  // alone decides whether NATS takes it.
  const PublishedEvent::Frame& frame = pe.frame();
  if (frame.serialize_error) {
    DW_LOG(log::Level::kError, log::kTargetNats, "event serialize failed",
           {{"err", log::Text{*frame.serialize_error}}});
    return std::nullopt;
  }
  return pe.json();
}

void PublishReport::oversized(const PublishedEvent& pe, std::size_t bytes,
                              std::int64_t max_payload) {
  metrics::events_dropped(metrics::DropReason::kNatsOversized).add();
  const std::string id = msg_id_text(pe.id());
  DW_LOG(log::Level::kWarn, log::kTargetNats, "event too large for NATS",
         {{"msg_id", log::Str{id}},
          {"bytes", static_cast<std::uint64_t>(bytes)},
          {"max_payload", max_payload}});
}

void PublishReport::published() {
  metrics::nats_published().add();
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
