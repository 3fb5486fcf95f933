/*
 * Hands frames from accept() to whoever calls take(), and carries progress back through report(),
 * all under one mutex. has_room() compares the running totals of both directions with the window.
 */
#include "outputs/nats/jetstream_output.hpp"

#include <algorithm>

namespace driftwire {

void JetStreamOutput::accept(const FrameEvents& frame) {
  Frame f{frame.frame, frame.seq, {frame.events.begin(), frame.events.end()}};
  std::lock_guard lock(mu_);
  // A frame without events counts as one entry, as in the ledger: frames of 3 and 0 events add 4.
  accepted_entries_ += std::max<std::size_t>(1, f.events.size());
  inbox_.push_back(std::move(f));
  // The publisher takes the whole inbox at every wake: waking it once per
  // empty inbox is enough.
  if (inbox_.size() == 1 && wake_) wake_();
}

bool JetStreamOutput::has_room() const {
  std::lock_guard lock(mu_);
  return available_ && accepted_entries_ - handled_entries_ < window_;
}

DurableMark JetStreamOutput::durable() const {
  std::lock_guard lock(mu_);
  return mark_;
}

std::vector<JetStreamOutput::Frame> JetStreamOutput::take() {
  std::vector<Frame> out;
  std::lock_guard lock(mu_);
  out.swap(inbox_);
  return out;
}

void JetStreamOutput::on_accept(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void JetStreamOutput::report(DurableMark mark, std::uint64_t handled_entries) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  // A running total that replaces the last one, not an increment.
  handled_entries_ = handled_entries;
}

void JetStreamOutput::set_available(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

}  // namespace driftwire
