// JetStream as a durable output of the cursor gate. The upstream hands over
// every decoded frame; the frames wait here for the NATS publisher's thread,
// which reports back how far the stream holds them. The upstream waits while
// NATS is away, the stream is not set up, or a window's worth of entries is
// unfinished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "channel/cursor_gate.hpp"

namespace driftwire {

class JetStreamOutput final : public DurableOutput {
 public:
  // `window`: entries (events, and frames without events) handed over and
  // not yet handled, beyond which the upstream waits.
  explicit JetStreamOutput(std::size_t window) : window_(window) {}

  // ---- the gate's side: any thread, never waits ----
  void accept(const FrameEvents& frame) override;
  bool has_room() const override;
  DurableMark durable() const override;
  // JetStream is retried for as long as the service runs, never given up.
  std::optional<Error> failure() const override { return std::nullopt; }

  // ---- the publisher's side ----
  struct Frame {
    std::uint64_t number = 0;
    std::optional<Cursor> seq;
    std::vector<PublishedEventPtr> events;
  };
  // The frames handed over since the last call, in order.
  std::vector<Frame> take();
  // Runs, under the output's lock, when a hand-over finds nothing waiting
  // to be taken; nullptr stops it. It must only post work elsewhere.
  void on_accept(std::function<void()> wake);
  // How far the stream holds the frames, and how many entries are handled.
  void report(DurableMark mark, std::uint64_t handled_entries);
  // NATS connected and the stream set up.
  void set_available(bool available);

  std::size_t window() const noexcept { return window_; }

 private:
  const std::size_t window_;
  mutable std::mutex mu_;
  std::vector<Frame> inbox_;
  std::function<void()> wake_;
  std::uint64_t accepted_entries_ = 0;
  std::uint64_t handled_entries_ = 0;
  DurableMark mark_;
  bool available_ = false;
};

}  // namespace driftwire
