// JetStream as a durable output of the cursor gate. The upstream hands over
// every decoded frame; the frames wait in the output's inbox for the NATS
// publisher's thread, which reports back how far the stream holds them. The
// upstream waits while NATS is away, the stream is not set up, or a window's
// worth of entries is unfinished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "channel/cursor_gate.hpp"
#include "channel/durable_inbox.hpp"

namespace driftwire {

class JetStreamOutput final : public DurableOutput {
 public:
  // `window`: entries (events, and frames without events) handed over and
  // not yet handled, beyond which the upstream waits.
  explicit JetStreamOutput(std::size_t window) : inbox_(window, {}, /*available=*/false) {}

  // ---- the gate's side: any thread, never waits ----
  void accept(const FrameEvents& frame) override {
    inbox_.push(frame.frame, frame.seq, frame.events);
  }
  bool has_room() const override { return inbox_.has_room(); }
  void set_room_signal(std::shared_ptr<ProgressSignal> signal) override {
    inbox_.set_room_signal(std::move(signal));
  }
  DurableMark durable() const override { return inbox_.durable(); }
  // JetStream is retried for as long as the service runs, never given up.
  std::optional<Error> failure() const override { return std::nullopt; }

  // ---- the publisher's side ----
  // Takes the frames handed over, reports how far the stream holds them and
  // whether NATS can take them (see DurableInbox).
  DurableInbox& inbox() noexcept { return inbox_; }
  std::size_t window() const noexcept { return inbox_.window(); }

 private:
  DurableInbox inbox_;
};

}  // namespace driftwire
