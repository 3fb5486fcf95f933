// The event log as a durable output of the cursor gate. The upstream hands
// over every decoded frame, its events carrying their log positions (given
// where they were built, channel/log_positions.hpp); they wait in the inbox
// for the writer,
// which stores what is ready in one synced write: at most one write per sync
// interval while little is waiting, so that at the network's pace each sync
// carries many frames, and at once when a quarter of the window waits, so
// that at full speed writes follow each other as fast as the disk syncs. The
// cursor passes only what a sync has made durable. The upstream waits while
// a window's worth of entries is unwritten.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "channel/cursor_gate.hpp"
#include "channel/durable_inbox.hpp"
#include "channel/progress_signal.hpp"
#include "outputs/event_log/event_log.hpp"

namespace driftwire {

class EventLogOutput final : public DurableOutput {
 public:
  using Clock = std::chrono::steady_clock;
  // While little is waiting, writes (each synced) start at most this often.
  // Every sync costs the disk a partly filled page again, whatever it
  // carries: at 2,000 events/s, 20 ms of events outweigh it several times.
  // The cursor file moves once a second at the most, so it never waits for it.
  static constexpr Clock::duration kSyncInterval = std::chrono::milliseconds(20);

  // `window`: entries (events, and frames without events) handed over and
  // not yet written, beyond which the upstream waits.
  EventLogOutput(std::shared_ptr<EventLog> log, std::size_t window,
                 Clock::duration sync_interval = kSyncInterval);

  // Writes from now on, on `writer`: a thread of its own, since each write is
  // synced. Before the upstream starts. The writer's loop must be stopped
  // before the output is destroyed; what it had not written then is lost.
  void start(boost::asio::any_io_executor writer);

  // ---- the gate's side ----
  // Upstream thread only: queues the frame and those of its events that
  // have log positions.
  void accept(const FrameEvents& frame) override;
  bool has_room() const override { return inbox_.has_room(); }
  void set_room_signal(std::shared_ptr<ProgressSignal> signal) override {
    inbox_.set_room_signal(std::move(signal));
  }
  DurableMark durable() const override { return inbox_.durable(); }
  std::optional<Error> failure() const override { return inbox_.failure(); }

  // The position after the newest event stored (synced, and readable): moves
  // on after each write. Any thread.
  ProgressSignal& stored_end() const noexcept { return *stored_end_; }

  const std::shared_ptr<EventLog>& log() const noexcept { return log_; }

 private:
  // Writer thread: writes what is waiting now, or once the sync interval
  // since the last write has passed while little waits.
  void write_when_due();
  void write_pending();
  // Stores `batch` in one synced write; false after a failure.
  bool write(const DurableInbox::Batch& batch);

  const std::shared_ptr<EventLog> log_;
  const Clock::duration sync_interval_;
  const std::size_t eager_entries_;  // waiting this many, the writer writes at once
  DurableInbox inbox_;

  const std::shared_ptr<ProgressSignal> stored_end_;

  // Writer thread only.
  boost::asio::any_io_executor writer_;
  bool write_due_ = false;  // a write is waiting for its time
  bool failed_ = false;
  Clock::time_point last_write_{};
  std::int64_t max_time_us_ = 0;
  std::uint64_t written_entries_ = 0;
  DurableMark written_mark_;
  EventLog::Batch batch_;
  DurableInbox::Batch writing_;
};

}  // namespace driftwire
