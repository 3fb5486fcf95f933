#include "channel/cursor_gate.hpp"

namespace driftwire {

namespace net = boost::asio;

void CursorGate::add(std::shared_ptr<DurableOutput> output) {
  output->set_room_signal(room_);
  outputs_.push_back(std::move(output));
}

void CursorGate::accept(std::optional<Cursor> seq, std::span<const PublishedEventPtr> events) {
  const FrameEvents frame{++frames_, seq, events};
  for (const auto& output : outputs_) output->accept(frame);
}

std::optional<Cursor> CursorGate::cursor(std::optional<Cursor> last_seq) const {
  if (outputs_.empty()) return last_seq;
  // Furthest behind: the fewest frames held; among outputs holding as many
  // (before the first frame, each may hold what it stored before a
  // restart), the lowest seq, none being lowest.
  DurableMark behind = outputs_.front()->durable();
  for (std::size_t i = 1; i < outputs_.size(); ++i) {
    DurableMark mark = outputs_[i]->durable();
    if (mark.frame < behind.frame || (mark.frame == behind.frame && mark.seq < behind.seq))
      behind = mark;
  }
  return behind.seq;
}

bool CursorGate::has_room() const {
  for (const auto& output : outputs_) {
    if (!output->has_room()) return false;
  }
  return true;
}

std::optional<Error> CursorGate::failure() const {
  for (const auto& output : outputs_) {
    if (auto error = output->failure()) return error;
  }
  return std::nullopt;
}

net::awaitable<Result<Ok, Error>> CursorGate::wait_for_room() const {
  for (;;) {
    // Read before looking, so that room coming back after the look moves
    // the signal past it.
    const std::uint64_t seen = room_->value();
    if (auto error = failure()) co_return Unexpected{std::move(*error)};
    if (has_room()) co_return Ok{};
    co_await room_->wait_beyond(seen);
  }
}

}  // namespace driftwire
