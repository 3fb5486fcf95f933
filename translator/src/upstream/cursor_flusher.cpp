/*
 * Decides when the latest recorded sequence number is handed to the cursor writer. Recording only
 * stores the number; the periodic flush tests the interval first, while the final flush skips that
 * test, and both take their value from due_value.
 */
#include "upstream/cursor_flusher.hpp"

namespace driftwire {

CursorFlusher::CursorFlusher(CursorWriter& writer, std::uint64_t flush_secs, Clock::time_point now,
                             const CursorGate* gate)
    : writer_(writer), gate_(gate), last_flush_(now) {
  using std::chrono::duration_cast;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  // A longer interval would overflow the conversion. It stays unset instead, and only the final
  // flush writes.
  if (flush_secs < kMaxSecs)
    flush_interval_ =
        duration_cast<Clock::duration>(std::chrono::seconds(static_cast<std::int64_t>(flush_secs)));
}

std::optional<Cursor> CursorFlusher::due_value() const {
  if (!last_seq_) return std::nullopt;  // no frame with a seq on this connection yet
  const std::optional<Cursor> value = gate_ ? gate_->cursor(last_seq_) : last_seq_;
  if (!value) return std::nullopt;
  // A connection's first flush writes its value even when an earlier
  // connection wrote the same.
  if (value == handed_seq_ && writer_.holds(*value)) return std::nullopt;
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
    writer_.write(*due, CursorWriter::Flush::kPeriodic);
    handed_seq_ = due;
  }
  // Restarts the interval even when nothing was handed over, so a value the gate held back waits
  // for the next one.
  last_flush_ = now;
}

void CursorFlusher::final_flush() {
  if (const auto due = due_value()) {
    writer_.write(*due, CursorWriter::Flush::kFinal);
    handed_seq_ = due;
  }
}

}  // namespace driftwire
