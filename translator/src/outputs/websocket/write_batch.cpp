/*
 * Builds each text frame as two pieces, a header kept in the batch and the JSON where it already
 * lies, so one gathered write sends many events without copying them. Control frames are instead
 * copied into one string, close last.
 */
#include "outputs/websocket/write_batch.hpp"

namespace driftwire {

WriteBatch::WriteBatch() {
  events_.reserve(kMaxEvents);
  headers_.resize(kMaxEvents);  // never reallocated: pieces_ points into it
  pieces_.reserve(2 * kMaxEvents);
}

void WriteBatch::clear() {
  events_.clear();
  pieces_.clear();
  bytes_ = 0;
  count_ = 0;
}

void WriteBatch::add(PublishedEventPtr event, std::string_view json) {
  std::array<std::uint8_t, ws::kMaxHeaderBytes>& header = headers_[count_++];
  const std::size_t n =
      ws::encode_frame_header(header, ws::Opcode::kText, true, json.size(), std::nullopt);
  pieces_.push_back({header.data(), n});
  // The cast is there because iovec has no const form; a write only reads through it.
  pieces_.push_back({const_cast<char*>(json.data()), json.size()});
  bytes_ += n + json.size();
  if (event) events_.push_back(std::move(event));
}

std::string ControlFrames::take() {
  std::string out;
  if (pong) ws::append_unmasked_frame(out, ws::Opcode::kPong, *pong);
  if (ping) ws::append_unmasked_frame(out, ws::Opcode::kPing, {});
  if (close) ws::append_unmasked_frame(out, ws::Opcode::kClose, *close);
  *this = ControlFrames{};
  return out;
}

}  // namespace driftwire
