#include "upstream/frame_handler.hpp"

#include <array>
#include <chrono>
#include <exception>

#include "base/logging.hpp"
#include "base/metrics.hpp"

namespace driftwire {

namespace {

constexpr std::size_t kKeptScratchBytes = 256 * 1024;

// Turns the events of one frame, as the decoder hands them over, into
// published events: filtered by collection, counted, and built straight from
// the frame's texts. Nothing is counted or handed on before the whole frame
// decoded (a frame is all its events or an error).
class FrameBuilder final : public EventViewSink {
 public:
  FrameBuilder(const WantedCollections& wanted, const EventTargets& to)
      : wanted_(wanted), to_(to), first_kept_(to.kept.size()) {}

  void begin_frame(const FrameSummary& frame) override {
    seq_ = frame.seq;
    LogPositions* positions = to_.gate.log_positions();
    if (positions != nullptr && positions->stores(frame.seq)) next_position_ = positions->next();
  }

  void accept(const EventView& event) override {
    const auto index = next_index_++;
    if (!wanted_.empty() && event.commit && !wanted_.contains(event.commit->collection)) {
      ++filtered_;
      return;
    }
    ++emitted_[static_cast<std::size_t>(event.kind)];
    if (!build()) return;
    std::optional<EventId> id;
    if (seq_) id = EventId{.seq = *seq_, .index = index, .relay = 0};
    const std::uint64_t position = next_position_ != 0 ? next_position_ + positioned_++ : 0;
    try {
      std::string& json = scratch();
      to_.kept.push_back(PublishedEvent::make(event, id, position, json));
      // Memory one unusually large event made the buffer grow goes with it.
      if (json.capacity() > kKeptScratchBytes) json = std::string();
    } catch (const std::exception& e) {
      // Memory ran out: this event is lost, the stream goes on.
      if (position != 0) --positioned_;
      DW_LOG(log::Level::kError, log::kTargetUpstream, "event serialize failed",
             {{"err", log::Str{e.what()}}});
    }
  }

  // The frame decoded: its events count and go on.
  void commit() {
    metrics::events_dropped(metrics::DropReason::kTranslatorFilter).add(filtered_);
    for (std::size_t kind = 0; kind < kEventKindCount; ++kind)
      if (emitted_[kind] != 0)
        metrics::events_emitted(static_cast<EventKind>(kind)).add(emitted_[kind]);
    if (next_position_ != 0) to_.gate.log_positions()->advance(seq_, positioned_);
    if (!to_.gate.empty()) to_.gate.accept(seq_, std::span(to_.kept).subspan(first_kept_));
  }

  // The frame failed: what was built of it goes.
  void discard() { to_.kept.resize(first_kept_); }

 private:
  bool build() const noexcept { return to_.channel_read || !to_.gate.empty(); }

  static std::string& scratch() {
    thread_local std::string json;
    return json;
  }

  const WantedCollections& wanted_;
  const EventTargets& to_;
  const std::size_t first_kept_;
  std::optional<Cursor> seq_;
  std::uint32_t next_index_ = 0;
  std::uint64_t next_position_ = 0;  // 0: the log does not store this frame's events
  std::uint64_t positioned_ = 0;
  std::uint64_t filtered_ = 0;
  std::array<std::uint64_t, kEventKindCount> emitted_{};
};

}  // namespace

std::optional<std::int64_t> handle_binary_message(Bytes message, std::int64_t receipt_time_us,
                                                  const WantedCollections& wanted,
                                                  const EventTargets& to) {
  metrics::upstream_bytes_received().add(message.size());
  FrameBuilder events(wanted, to);
  auto decoded = decode_frame(message, receipt_time_us, events);
  if (!decoded) {
    events.discard();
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

  const FrameSummary& frame = *decoded;
  metrics::events_received(frame.frame_type).add();
  if (frame.seq) metrics::cursor_seq().set(*frame.seq);
  if (frame.frame_time_us) {
    // Integer division truncates toward zero, as the gauge wants; the
    // subtraction wraps instead of overflowing for absurd frame times.
    const auto lag_us = static_cast<std::int64_t>(static_cast<std::uint64_t>(receipt_time_us) -
                                                  static_cast<std::uint64_t>(*frame.frame_time_us));
    metrics::upstream_lag_seconds().set(lag_us / 1'000'000);
  }
  events.commit();
  return frame.seq;
}

}  // namespace driftwire
