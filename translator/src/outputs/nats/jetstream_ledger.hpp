// The JetStream publisher's bookkeeping, apart from the client so that its
// rules are tested without a server: the frames handed over in emission
// order with their events, which events wait, which are in flight and which
// are stored, the stream sequence each publish expects to follow, and how far
// everything is held.
//
// Every publish names the sequence the stream must end at before it is
// stored (the server refuses it otherwise), so an event can land only right
// after its predecessor: nothing is stored twice or out of order, whatever
// is lost or late. After a refusal, a time-out or a lost connection the
// publisher reads where the stream really ends (its last sequence and the id
// of its last message), the events up to that id count as stored, and
// publishing resumes after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "channel/published_event.hpp"

namespace driftwire {

class JetStreamLedger {
 public:
  // How far everything is handled: every event of frame `frame` and of every
  // earlier frame is stored, a repeat of a stored one, or never storable.
  // `seq` is the seq of the latest of those frames that had one.
  struct Mark {
    std::uint64_t frame = 0;
    std::optional<std::int64_t> seq;
  };

  // Appends one frame (numbered 1, 2, ... in arrival order) with its events in
  // emission order; a frame without events still takes one entry, so that it
  // is handled in its turn. An event whose id is at or below the highest id
  // known to be stored is the relay sending it again: it is handled without
  // being published.
  void add_frame(std::uint64_t frame, std::optional<std::int64_t> seq,
                 std::span<const PublishedEventPtr> events);

  // The event to publish next and the stream sequence it must follow; none
  // while every held event is out, or while a restart is due.
  struct Next {
    const PublishedEvent* event = nullptr;
    std::uint64_t expected_last_seq = 0;
  };
  std::optional<Next> next();
  // After next(), exactly one of these: the event went out, or it can never
  // be stored (too large) and is handled without a sequence.
  void published();
  void skipped();

  // Outcomes, by the sequence the publish expected. An outcome that matches
  // no publish in flight (one from before a restart) changes nothing. A
  // failure makes a restart due.
  void stored(std::uint64_t expected_last_seq);
  void failed(std::uint64_t expected_last_seq);

  // For a lost connection or a publish that could not be handed over.
  void require_restart() noexcept { restart_due_ = true; }
  bool restart_due() const noexcept { return restart_due_; }

  // Resumes from where the stream ends: its last sequence (0 when empty) and
  // the id of its last message when that is one of ours. Outcomes of earlier
  // publishes must no longer be reported.
  void restart(std::uint64_t stream_last_seq, std::optional<EventId> last_id);

  Mark mark() const noexcept { return mark_; }
  // Entries (events, and frames without events) taken in and handled so far.
  std::uint64_t retired() const noexcept { return retired_; }
  std::size_t in_flight() const noexcept { return in_flight_; }
  std::uint64_t repeats() const noexcept { return repeats_; }

 private:
  enum class State : std::uint8_t { kWaiting, kInFlight, kStored, kHandled };
  struct Entry {
    PublishedEventPtr event;  // none for a frame without events
    std::uint64_t frame = 0;
    std::optional<std::int64_t> seq;
    bool last_of_frame = false;
    State state = State::kWaiting;
    std::uint64_t expected_last_seq = 0;  // while in flight
  };

  bool is_repeat(const Entry& e) const noexcept;
  Entry* find_in_flight(std::uint64_t expected_last_seq) noexcept;
  void retire_front();

  std::deque<Entry> entries_;
  std::size_t send_pos_ = 0;  // entries before it are out or handled
  std::uint64_t next_expected_ = 0;
  std::size_t in_flight_ = 0;
  bool restart_due_ = true;  // nothing goes out before the stream's end is known
  std::optional<EventId> stored_up_to_;
  Mark mark_;
  std::uint64_t retired_ = 0;
  std::uint64_t repeats_ = 0;
};

}  // namespace driftwire
