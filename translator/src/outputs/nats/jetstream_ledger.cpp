/*
 * Holds the unfinished entries in one deque in emission order, where send_pos_ parts those already
 * out or handled from those still to go. next() looks at the entry there and published() or
 * skipped() moves past it; outcomes then change an entry's state wherever it stands. Entries leave
 * only from the front, through retire_front(), which is what moves the mark. Nothing here locks,
 * so calls must not overlap.
 */
#include "outputs/nats/jetstream_ledger.hpp"

namespace driftwire {

bool JetStreamLedger::is_repeat(const Entry& e) const noexcept {
  return e.event && e.event->id() && stored_up_to_ && *e.event->id() <= *stored_up_to_;
}

void JetStreamLedger::add_frame(std::uint64_t frame, std::optional<std::int64_t> seq,
                                std::span<const PublishedEventPtr> events) {
  if (events.empty()) {
    // Handled from the start, yet queued, so the mark reaches this frame only after every earlier
    // one.
    entries_.push_back({nullptr, frame, seq, true, State::kHandled, 0});
  } else {
    for (std::size_t i = 0; i < events.size(); ++i) {
      Entry e{events[i], frame, seq, i + 1 == events.size(), State::kWaiting, 0};
      if (is_repeat(e)) {
        e.state = State::kHandled;
        ++repeats_;
      }
      entries_.push_back(std::move(e));
    }
  }
  // Repeats and empty frames get no outcome later, so at the front they must be retired now.
  retire_front();
}

std::optional<JetStreamLedger::Next> JetStreamLedger::next() {
  if (restart_due_) return std::nullopt;
  // Repeats and empty frames behind events still out wait in place; they
  // need no publish.
  while (send_pos_ < entries_.size() && entries_[send_pos_].state == State::kHandled) ++send_pos_;
  if (send_pos_ == entries_.size()) return std::nullopt;
  return Next{entries_[send_pos_].event.get(), next_expected_};
}

void JetStreamLedger::published() {
  Entry& e = entries_[send_pos_++];
  e.state = State::kInFlight;
  // After restart(7, ...), the first publish expects 7 and the second 8, without waiting for the
  // first to be stored.
  e.expected_last_seq = next_expected_++;
  ++in_flight_;
}

void JetStreamLedger::skipped() {
  // next_expected_ stays as it is, since a skipped event takes no place in the stream.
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
  // The entry now lies behind send_pos_, where next() does not look; restart() rewinds to it.
  e->state = State::kWaiting;
  --in_flight_;
  restart_due_ = true;
}

void JetStreamLedger::restart(std::uint64_t stream_last_seq, std::optional<EventId> last_id) {
  if (last_id && (!stored_up_to_ || *last_id > *stored_up_to_)) stored_up_to_ = last_id;
  for (Entry& e : entries_) {
    if (e.state == State::kHandled || e.state == State::kStored) continue;
    // Whatever was out before either is in the stream up to `last_id`, or
    // is not there and goes out again.
    if (is_repeat(e)) {
      e.state = State::kHandled;
      ++repeats_;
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
    const Entry& e = entries_.front();
    if (e.last_of_frame) {
      // With frame 4 at seq 90 and frame 5 without one, the mark becomes frame 5, seq 90.
      mark_.frame = e.frame;
      if (e.seq) mark_.seq = e.seq;
    }
    entries_.pop_front();
    ++retired_;
    // send_pos_ is an index, so it shifts with the pop; it is already 0 when a handled entry
    // retires before next() passed it.
    if (send_pos_ > 0) --send_pos_;
  }
}

}  // namespace driftwire
