// When the cursor file is written during a connection: at most once per
// interval while frames arrive, and once more when the connection ends
// cleanly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "channel/cursor_gate.hpp"
#include "upstream/cursor_writer.hpp"

namespace driftwire {

// The flush state of one connection: remembers the latest seq and hands it to
// the writer at most once per interval (periodic flush), and once more when
// the connection ends cleanly (final flush). The writes themselves, and their
// failures, are the writer's; a failed one is handed again when next due.
// With a gate, what is written is what the gate allows, never more than the
// latest seq.
class CursorFlusher {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the moment of the upgrade, the start of the first interval.
  // `writer` and `gate`, when given, must outlive the flusher.
  CursorFlusher(CursorWriter& writer, std::uint64_t flush_secs, Clock::time_point now,
                const CursorGate* gate = nullptr);

  // Records a decoded frame's seq; the file is not touched here.
  void record(Cursor seq) noexcept { last_seq_ = seq; }

  // Runs after every handled message: hands `last_seq` (or what the gate
  // allows of it) to the writer when the interval has passed and it changed
  // since the last flush of this connection (or that one's write failed).
  void periodic_flush(Clock::time_point now);

  // Whether periodic_flush(now) would be due (the interval has passed).
  bool flush_due(Clock::time_point now) const noexcept;

  // Runs when the connection ends cleanly: hands `last_seq` to the writer if
  // it changed, whatever the time since the last flush.
  void final_flush();

  std::optional<Cursor> last_seq() const noexcept { return last_seq_; }

 private:
  // The value a flush would write now, if any.
  std::optional<Cursor> due_value() const;

  CursorWriter& writer_;
  const CursorGate* gate_ = nullptr;
  std::optional<Cursor> last_seq_;
  std::optional<Cursor> handed_seq_;  // the last value this connection handed to the writer
  Clock::time_point last_flush_;
  // Absent when the interval is too long to ever elapse on this clock.
  std::optional<Clock::duration> flush_interval_;
};

}  // namespace driftwire
