/*
 * Tracks events until the stream holds them, in a queue that shrinks only from the front. A caller
 * takes an event from next(), reports it with published() or skipped(), and later settles each
 * publish with stored() or failed(), matched by the stream sequence it expected. One failure stops
 * next() until restart() has compared the queue with what the stream holds.
 */
#include "jetstream_ledger.hpp"

#include <limits>

namespace driftwire {

bool JetStreamLedger::is_repeat(const PublishedEvent& e) const noexcept {
  return e.id() && stored_up_to_ && *e.id() <= *stored_up_to_;
}

void JetStreamLedger::add(SharedEvent event) {
  const bool repeat = is_repeat(*event);
  entries_.push_back({std::move(event), repeat ? State::kHandled : State::kWaiting, 0});
  if (repeat) {
    ++repeats_;
    retire_front();
  }
}

std::optional<JetStreamLedger::Next> JetStreamLedger::next() {
  if (restart_due_) return std::nullopt;
  // Repeats behind events still out wait in place; they need no publish.
  while (send_pos_ < entries_.size() && entries_[send_pos_].state == State::kHandled) ++send_pos_;
  if (send_pos_ == entries_.size()) return std::nullopt;
  return Next{entries_[send_pos_].event.get(), next_expected_};
}

// Valid only after next() returned an event. With next_expected_ at 41, this publish expects 41
// and the following one 42, since each stored event raises the stream's sequence by one.
void JetStreamLedger::published() {
  Entry& e = entries_[send_pos_++];
  e.state = State::kInFlight;
  e.expected_last_seq = next_expected_++;
  ++in_flight_;
}

void JetStreamLedger::skipped() {
  entries_[send_pos_++].state = State::kHandled;
  retire_front();
}

JetStreamLedger::Entry* JetStreamLedger::find_in_flight(std::uint64_t expected_last_seq) noexcept {
  // Outcomes come nearly in publish order: the match is almost always first.
  for (std::size_t i = 0; i < send_pos_; ++i) {
    Entry& e = entries_[i];
    if (e.state == State::kInFlight && e.expected_last_seq == expected_last_seq) return &e;
  }
  return nullptr;
}

void JetStreamLedger::stored(std::uint64_t expected_last_seq) {
  Entry* e = find_in_flight(expected_last_seq);
  if (!e) return;
  e->state = State::kStored;
  --in_flight_;
  if (const auto& id = e->event->id(); id && (!stored_up_to_ || *id > *stored_up_to_))
    stored_up_to_ = id;
  retire_front();
}

void JetStreamLedger::failed(std::uint64_t expected_last_seq) {
  Entry* e = find_in_flight(expected_last_seq);
  if (!e) return;
  e->state = State::kWaiting;
  --in_flight_;
  // The entry now lies behind send_pos_, so waiting alone wouldn't send it again; restart() moves
  // send_pos_ back to 0.
  restart_due_ = true;
}

void JetStreamLedger::restart(std::uint64_t stream_last_seq, std::optional<EventId> last_id) {
  if (last_id && (!stored_up_to_ || *last_id > *stored_up_to_)) stored_up_to_ = last_id;
  for (Entry& e : entries_) {
    if (e.state == State::kHandled) continue;
    // Whatever was out before either is in the stream up to `last_id`, or
    // is not there and goes out again.
    if (is_repeat(*e.event)) {
      if (e.state != State::kStored) ++repeats_;
      e.state = State::kHandled;
    } else {
      e.state = State::kWaiting;
    }
  }
  send_pos_ = 0;
  in_flight_ = 0;
  next_expected_ = stream_last_seq;
  restart_due_ = false;
  retire_front();
}

void JetStreamLedger::retire_front() {
  while (!entries_.empty() &&
         (entries_.front().state == State::kStored || entries_.front().state == State::kHandled)) {
    if (entries_.front().event->id()) last_retired_ = entries_.front().event->id();
    entries_.pop_front();
    ++handled_;
    // Each pop shifts the indexes down by one, so send_pos_ moves along to stay on the same entry.
    if (send_pos_ > 0) --send_pos_;
  }
}

// A frame can have several events, so the last retired seq counts only once the front entry shows
// a later one: after 10, a front of 11 gives 10, while an empty queue or another 10 gives 9.
std::optional<std::int64_t> JetStreamLedger::held_seq() const noexcept {
  if (!last_retired_) return std::nullopt;
  const std::int64_t seq = last_retired_->seq;
  const bool later_frame_seen =
      !entries_.empty() && entries_.front().event->id() && entries_.front().event->id()->seq > seq;
  if (later_frame_seen) return seq;
  if (seq == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return seq - 1;
}

}  // namespace driftwire
