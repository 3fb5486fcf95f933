// A durable output for tests: its marks, room and failure are set by hand,
// and it records what it was handed.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "channel/cursor_gate.hpp"

namespace driftwire::test {

class FakeOutput : public DurableOutput {
 public:
  void accept(const FrameEvents& frame) override {
    handed.push_back({frame.frame, frame.seq});
    event_counts.push_back(frame.events.size());
    for (const PublishedEventPtr& e : frame.events) events.push_back(e.get());
  }
  bool has_room() const override { return room.load(); }
  void set_room_signal(std::shared_ptr<ProgressSignal> signal) override {
    std::lock_guard lock(mu);
    room_signal = std::move(signal);
  }
  DurableMark durable() const override {
    std::lock_guard lock(mu);
    return mark;
  }
  std::optional<Error> failure() const override {
    std::lock_guard lock(mu);
    return failed;
  }

  void hold(std::uint64_t frame, std::optional<Cursor> seq) {
    std::lock_guard lock(mu);
    mark = {frame, seq};
  }
  void fail(std::string text) {
    {
      std::lock_guard lock(mu);
      failed = Error{std::move(text), {}};
    }
    signal_room();
  }
  // Room comes back (signalled, as a real output's writer does) or goes.
  void set_room(bool has) {
    room = has;
    if (has) signal_room();
  }

  std::vector<DurableMark> handed;
  std::vector<std::size_t> event_counts;
  std::vector<const PublishedEvent*> events;
  std::atomic<bool> room{true};

 private:
  void signal_room() {
    std::shared_ptr<ProgressSignal> signal;
    {
      std::lock_guard lock(mu);
      signal = room_signal;
    }
    if (signal) signal->bump();
  }

  mutable std::mutex mu;
  std::shared_ptr<ProgressSignal> room_signal;
  DurableMark mark;
  std::optional<Error> failed;
};

}  // namespace driftwire::test
