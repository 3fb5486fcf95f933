// The event log as a durable output of the cursor gate. The upstream hands
// over every decoded frame; the events get their log positions at once (so
// that the live stream carries them) and wait here for the writer thread,
// which stores them in batches, each synced before the cursor may pass it.
// The upstream waits while a window's worth of entries is unwritten.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/cursor_gate.hpp"
#include "outputs/event_log/event_log.hpp"

namespace driftwire {

class EventLogOutput final : public DurableOutput {
 public:
  // `window`: entries (events, and frames without events) handed over and
  // not yet written, beyond which the upstream waits.
  EventLogOutput(std::shared_ptr<EventLog> log, std::size_t window);
  ~EventLogOutput() override;  // stops the writer; what it had not written is lost

  // Starts the writer thread. Before the upstream starts.
  void start();

  // ---- the gate's side ----
  // Upstream thread only: assigns positions, skips events of frames whose
  // seq the log holds already, queues the rest.
  void accept(const FrameEvents& frame) override;
  bool has_room() const override;
  DurableMark durable() const override;
  std::optional<Error> failure() const override;

  // The position the next event stored will get: every event before it has
  // been handed over (it may still be on its way to the engine). Any thread.
  event_log::Position next_position() const noexcept {
    return next_position_.load(std::memory_order_acquire);
  }

  const std::shared_ptr<EventLog>& log() const noexcept { return log_; }

 private:
  struct Frame {
    std::uint64_t number = 0;
    std::optional<Cursor> seq;
    std::vector<PublishedEventPtr> events;  // those to store, with their positions
  };

  void write_loop();
  // Stores `frames` in one synced write; false after a failure.
  bool write(std::vector<Frame>& frames);

  const std::shared_ptr<EventLog> log_;
  const std::size_t window_;

  std::optional<std::int64_t> highest_seq_;  // upstream thread only
  std::int64_t max_time_us_ = 0;             // writer thread only
  std::atomic<event_log::Position> next_position_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Frame> inbox_;
  std::uint64_t accepted_entries_ = 0;
  std::uint64_t written_entries_ = 0;
  DurableMark mark_;
  std::optional<Error> failure_;
  bool stopping_ = false;

  EventLog::Batch batch_;  // writer thread only
  std::thread writer_;
};

}  // namespace driftwire
