// What a durable output keeps between the upstream and its writer: the frames
// handed over and not yet taken, how many entries are unfinished against the
// window, how far the writer holds everything durably, whether it failed, and
// the gate's room signal, moved as the writer retires entries. The event log
// and JetStream each keep one; the upstream's thread pushes, the writer's
// thread takes and retires.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "channel/cursor_gate.hpp"
#include "channel/progress_signal.hpp"

namespace driftwire {

class DurableInbox {
 public:
  // Frames and their events, each in one vector that keeps its capacity from
  // one take to the next: nothing is allocated per frame once they have grown.
  struct Batch {
    struct Frame {
      std::uint64_t number = 0;
      std::optional<Cursor> seq;
      std::size_t first = 0, count = 0;  // its events in `events`
    };
    std::vector<Frame> frames;
    std::vector<PublishedEventPtr> events;

    std::span<const PublishedEventPtr> events_of(const Frame& f) const {
      return {events.data() + f.first, f.count};
    }
    bool empty() const noexcept { return frames.empty(); }
    void clear() noexcept {
      frames.clear();
      events.clear();
    }
  };

  // `window`: entries (events, and frames without events) pushed and not yet
  // retired, beyond which there is no room. `held`: what the writer holds
  // before the first frame (after a restart). `available`: whether the writer
  // can take frames at all yet.
  DurableInbox(std::size_t window, DurableMark held, bool available)
      : window_(window), mark_(held), available_(available) {}

  std::size_t window() const noexcept { return window_; }

  // ---- the upstream's side ----

  // Queues a frame with `events`, and wakes the writer when nothing else was
  // waiting for it. Never waits for the writer.
  template <class Events>
  void push(std::uint64_t number, std::optional<Cursor> seq, Events&& events) {
    std::lock_guard lock(mu_);
    Batch::Frame f{number, seq, waiting_.events.size(), 0};
    for (auto&& e : events) waiting_.events.emplace_back(e);
    f.count = waiting_.events.size() - f.first;
    const std::size_t entries = std::max<std::size_t>(1, f.count);
    accepted_entries_ += entries;
    waiting_.frames.push_back(f);
    const bool reached =
        waiting_entries_ < wake_at_entries_ && waiting_entries_ + entries >= wake_at_entries_;
    waiting_entries_ += entries;
    if ((waiting_.frames.size() == 1 || reached) && wake_) wake_();
  }

  // Any thread.
  bool has_room() const {
    std::lock_guard lock(mu_);
    return room();
  }
  DurableMark durable() const {
    std::lock_guard lock(mu_);
    return mark_;
  }
  std::optional<Error> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

  // Moved on whenever room comes back or the writer fails. Before the
  // upstream starts.
  void set_room_signal(std::shared_ptr<ProgressSignal> signal) {
    std::lock_guard lock(mu_);
    room_signal_ = std::move(signal);
  }

  // ---- the writer's side ----

  // Runs, under the inbox's lock, when a push finds nothing waiting to be
  // taken, and when one brings the entries waiting to `also_at` (for a
  // writer that lets a few gather); nullptr stops it. It must only post work
  // elsewhere.
  void on_push(std::function<void()> wake, std::size_t also_at = 0) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    wake_at_entries_ = also_at;
  }

  // Entries (events, and frames without events) waiting to be taken.
  std::size_t waiting_entries() const {
    std::lock_guard lock(mu_);
    return waiting_entries_;
  }

  // Swaps the frames waiting into `batch`, whose earlier contents are
  // dropped and whose vectors the inbox keeps for the next pushes. False
  // when none were waiting.
  bool take(Batch& batch) {
    batch.clear();
    std::lock_guard lock(mu_);
    std::swap(batch.frames, waiting_.frames);
    std::swap(batch.events, waiting_.events);
    waiting_entries_ = 0;
    return !batch.empty();
  }

  // The writer holds everything up to `mark` durably and has finished
  // `retired_entries` entries since it started.
  void retire(DurableMark mark, std::uint64_t retired_entries) {
    update([&] {
      mark_ = mark;
      retired_entries_ = retired_entries;
    });
  }

  // The writer can take no more frames; the upstream ends with `error`.
  void fail(Error error) {
    update([&] { failure_ = std::move(error); });
  }

  // Whether the writer can take frames now (for one that can be away).
  void set_available(bool available) {
    update([&] { available_ = available; });
  }

 private:
  bool room() const noexcept {
    return available_ && !failure_ && accepted_entries_ - retired_entries_ < window_;
  }

  // Applies `change` and moves the room signal when it brings room back or a
  // failure: what the upstream waits for.
  template <class Change>
  void update(Change&& change) {
    std::shared_ptr<ProgressSignal> signal;
    {
      std::lock_guard lock(mu_);
      const bool had_room = room(), had_failed = failure_.has_value();
      change();
      if ((!had_room && room()) || (!had_failed && failure_)) signal = room_signal_;
    }
    if (signal) signal->bump();
  }

  const std::size_t window_;
  mutable std::mutex mu_;
  Batch waiting_;
  std::size_t waiting_entries_ = 0;
  std::function<void()> wake_;
  std::size_t wake_at_entries_ = 0;
  std::shared_ptr<ProgressSignal> room_signal_;
  std::uint64_t accepted_entries_ = 0;
  std::uint64_t retired_entries_ = 0;
  DurableMark mark_;
  bool available_;
  std::optional<Error> failure_;
};

}  // namespace driftwire
