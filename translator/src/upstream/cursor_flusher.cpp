#include "upstream/cursor_flusher.hpp"

#include "base/logging.hpp"

namespace driftwire {

CursorFlusher::CursorFlusher(CursorFile& file, std::uint64_t flush_secs, Clock::time_point now,
                             const CursorGate* gate)
    : file_(file), gate_(gate), last_flush_(now) {
  using std::chrono::duration_cast;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  if (flush_secs < kMaxSecs)
    flush_interval_ =
        duration_cast<Clock::duration>(std::chrono::seconds(static_cast<std::int64_t>(flush_secs)));
}

std::optional<Cursor> CursorFlusher::due_value() const {
  if (!last_seq_) return std::nullopt;  // no frame with a seq on this connection yet
  const std::optional<Cursor> value = gate_ ? gate_->cursor(last_seq_) : last_seq_;
  if (value == flushed_seq_) return std::nullopt;
  return value;
}

bool CursorFlusher::flush_due(Clock::time_point now) const noexcept {
  if (!flush_interval_) return false;
  const Clock::duration elapsed = now > last_flush_ ? now - last_flush_ : Clock::duration::zero();
  return elapsed >= *flush_interval_;
}

void CursorFlusher::periodic_flush(Clock::time_point now) {
  if (!flush_due(now)) return;
  if (const auto due = due_value()) {
    const Cursor seq = *due;
    if (auto written = file_.store(seq)) {
      flushed_seq_ = seq;
      DW_LOG(log::Level::kDebug, log::kTargetUpstream, "cursor flushed",
             {{"seq", std::int64_t{seq}}});
    } else {
      DW_LOG(log::Level::kError, log::kTargetUpstream, "cursor flush failed",
             {{"err", log::Text{written.error().message}}});
    }
  }
  last_flush_ = now;
}

void CursorFlusher::final_flush() {
  const auto due = due_value();
  if (!due) return;
  const Cursor seq = *due;
  if (auto written = file_.store(seq)) {
    flushed_seq_ = seq;
  } else {
    DW_LOG(log::Level::kError, log::kTargetUpstream, "final cursor flush failed",
           {{"err", log::Text{written.error().message}}});
  }
}

}  // namespace driftwire
