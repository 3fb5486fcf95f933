// How far the cursor file may move while outputs promise durability (the
// event log, a JetStream stream). The upstream hands every decoded frame to
// the gate, which passes it to each durable output; the cursor file then moves
// only past what every one of them holds, and the upstream stops reading from
// the relay while any of them has no room.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "channel/log_positions.hpp"
#include "channel/progress_signal.hpp"
#include "channel/published_event.hpp"

namespace driftwire {

// One decoded frame as the durable outputs see it.
struct FrameEvents {
  std::uint64_t frame = 0;    // 1, 2, 3, ... in arrival order, across connections
  std::optional<Cursor> seq;  // the frame's seq, when it has one
  // The events that passed the service-wide collection filter, in emission
  // order; empty for frames without events (which still move the cursor).
  std::span<const PublishedEventPtr> events;
};

// How far an output holds everything durably: every event of every frame it
// was handed, up to and including frame number `frame`. `seq` is the seq of
// the latest of those frames that had one (absent while none had).
struct DurableMark {
  std::uint64_t frame = 0;
  std::optional<Cursor> seq;
};

// An output that must hold events before the cursor may pass them.
class DurableOutput {
 public:
  virtual ~DurableOutput() = default;

  // Called on the upstream's thread for every decoded frame, in arrival
  // order. Must not wait: an output queues what it cannot finish at once.
  virtual void accept(const FrameEvents& frame) = 0;

  // False while the output holds as much unfinished work as it allows; the
  // upstream then stops reading until it is true again. Any thread.
  virtual bool has_room() const = 0;

  // The output bumps `signal` whenever room comes back or it fails, from any
  // thread: the upstream waits on it. Called once, before the upstream starts.
  virtual void set_room_signal(std::shared_ptr<ProgressSignal> signal) = 0;

  // How far the output holds everything durably. Any thread.
  virtual DurableMark durable() const = 0;

  // Set once the output can no longer hold events (a failed write); the
  // upstream then ends with this error. Any thread.
  virtual std::optional<Error> failure() const = 0;
};

class CursorGate {
 public:
  // Registers an output. Only before the upstream starts.
  void add(std::shared_ptr<DurableOutput> output);

  bool empty() const noexcept { return outputs_.empty(); }

  // The event log's positions, when the log is one of the outputs: events
  // get theirs as they are built. Only before the upstream starts.
  void set_log_positions(std::shared_ptr<LogPositions> positions) {
    positions_ = std::move(positions);
  }
  LogPositions* log_positions() const noexcept { return positions_.get(); }

  // Hands one decoded frame to every output. Upstream thread only.
  void accept(std::optional<Cursor> seq, std::span<const PublishedEventPtr> events);

  // The cursor the file may hold now. With no output that is `last_seq`, the
  // seq of the latest decoded frame; otherwise the seq that the output
  // furthest behind holds (absent while it holds none).
  std::optional<Cursor> cursor(std::optional<Cursor> last_seq) const;

  // True when every output has room.
  bool has_room() const;

  // The first failure of any output.
  std::optional<Error> failure() const;

  // Returns at once when every output has room; otherwise waits (without
  // blocking the executor, and without waking until an output signals) until
  // they have. Ends with an output's error as soon as one has failed. The
  // calling coroutine's executor must run one thing at a time.
  boost::asio::awaitable<Result<Ok, Error>> wait_for_room() const;

  // What the outputs bump as room comes back; tests count its wakes.
  const ProgressSignal& room_signal() const noexcept { return *room_; }

 private:
  std::vector<std::shared_ptr<DurableOutput>> outputs_;
  std::shared_ptr<LogPositions> positions_;
  std::shared_ptr<ProgressSignal> room_ = std::make_shared<ProgressSignal>();
  std::uint64_t frames_ = 0;
};

}  // namespace driftwire
