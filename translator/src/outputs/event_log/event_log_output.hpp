// The event log as a durable output of the cursor gate. The upstream hands
// over every decoded frame, its events carrying their log positions (see
// channel/log_positions.hpp); they wait here for the writer, which
// stores them in batches, each synced before the cursor may pass it.
// The upstream waits while a window's worth of entries is unwritten.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/cursor_gate.hpp"
#include "outputs/event_log/event_log.hpp"

namespace driftwire {

class EventLogOutput final : public DurableOutput {
 public:
  // `window`: entries (events, and frames without events) handed over and
  // not yet written, beyond which the upstream waits.
  EventLogOutput(std::shared_ptr<EventLog> log, std::size_t window);

  // Writes from now on, on `writer`: a thread of its own, since each write is
  // synced. Before the upstream starts. The writer's loop must be stopped
  // before the output is destroyed; what it had not written then is lost.
  void start(boost::asio::any_io_executor writer);

  // ---- the gate's side ----
  // Upstream thread only: queues the frame's events that have log positions.
  void accept(const FrameEvents& frame) override;
  bool has_room() const override;
  DurableMark durable() const override;
  std::optional<Error> failure() const override;

  const std::shared_ptr<EventLog>& log() const noexcept { return log_; }

 private:
  struct Frame {
    std::uint64_t number = 0;
    std::optional<Cursor> seq;
    std::vector<PublishedEventPtr> events;  // those to store, with their positions
  };

  // Posts write_pending() unless it is posted already. With mu_ held.
  void schedule_write();
  // Writes what has been handed over until nothing is left or a write failed.
  void write_pending();
  // Stores `frames` in one synced write; false after a failure.
  bool write(std::vector<Frame>& frames);

  const std::shared_ptr<EventLog> log_;
  const std::size_t window_;

  std::int64_t max_time_us_ = 0;  // writer thread only

  mutable std::mutex mu_;
  boost::asio::any_io_executor writer_;  // none until start()
  bool write_posted_ = false;
  std::vector<Frame> inbox_;
  std::uint64_t accepted_entries_ = 0;
  std::uint64_t written_entries_ = 0;
  DurableMark mark_;
  std::optional<Error> failure_;

  EventLog::Batch batch_;       // writer only
  std::vector<Frame> writing_;  // writer only
};

}  // namespace driftwire
