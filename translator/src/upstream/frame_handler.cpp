#include "upstream/frame_handler.hpp"

#include <chrono>

#include "base/logging.hpp"
#include "base/metrics.hpp"

namespace driftwire {

std::optional<std::int64_t> handle_binary_message(Bytes message, std::int64_t receipt_time_us,
                                                  const WantedCollections& wanted,
                                                  const EventTargets& to) {
  metrics::upstream_bytes_received().add(message.size());
  auto decoded = decode_frame(message, receipt_time_us);
  if (!decoded) {
    const DecodeError& err = decoded.error();
    if (err.kind == DecodeErrorKind::kUpstreamError) {
      DW_LOG(log::Level::kWarn, log::kTargetUpstream,
             "upstream #error frame \xE2\x80\x94 aborting connection",
             {{"error", log::Str{err.error}}, {"message", log::Str{err.message}}});
      metrics::parse_errors(err.kind).add();
      return std::nullopt;
    }
    metrics::parse_errors(err.kind).add();
    if (log::enabled(log::Level::kDebug, log::kTargetUpstream)) {
      const std::string text = debug_string(err);
      log::emit(log::Level::kDebug, log::kTargetUpstream, "parse error",
                {{"err", log::Text{text}}});
    }
    return std::nullopt;
  }

  DecodedFrame& frame = *decoded;
  metrics::events_received(frame.frame_type).add();
  if (frame.seq) metrics::cursor_seq().set(*frame.seq);
  if (frame.frame_time_us) {
    // Integer division truncates toward zero, as the gauge wants; the
    // subtraction wraps instead of overflowing for absurd frame times.
    const auto lag_us = static_cast<std::int64_t>(static_cast<std::uint64_t>(receipt_time_us) -
                                                  static_cast<std::uint64_t>(*frame.frame_time_us));
    metrics::upstream_lag_seconds().set(lag_us / 1'000'000);
  }
  const bool build = to.channel_read || !to.gate.empty();
  const std::size_t first_kept = to.kept.size();
  for (std::size_t i = 0; i < frame.events.size(); ++i) {
    Event& event = frame.events[i];
    if (!wanted.empty() && event.commit && !wanted.contains(event.commit->collection)) {
      metrics::events_dropped(metrics::DropReason::kTranslatorFilter).add();
      continue;
    }
    metrics::events_emitted(event.kind).add();
    if (!build) continue;
    std::optional<EventId> id;
    if (frame.seq) id = EventId{*frame.seq, static_cast<std::uint32_t>(i)};
    to.kept.push_back(std::make_shared<PublishedEvent>(std::move(event), id));
  }
  if (!to.gate.empty()) to.gate.accept(frame.seq, std::span(to.kept).subspan(first_kept));
  return frame.seq;
}

}  // namespace driftwire
