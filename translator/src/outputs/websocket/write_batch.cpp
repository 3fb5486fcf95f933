#include "outputs/websocket/write_batch.hpp"

namespace driftwire {

WriteBatch::WriteBatch() {
  events_.reserve(kMaxEvents);
  headers_.resize(kMaxEvents);  // never reallocated: buffers_ points into it
  buffers_.reserve(2 * kMaxEvents);
}

void WriteBatch::clear() {
  events_.clear();
  buffers_.clear();
  bytes_ = 0;
  count_ = 0;
}

void WriteBatch::add(PublishedEventPtr event, std::string_view json) {
  std::array<std::uint8_t, ws::kMaxHeaderBytes>& header = headers_[count_++];
  const std::size_t n =
      ws::encode_frame_header(header, ws::Opcode::kText, true, json.size(), std::nullopt);
  buffers_.emplace_back(header.data(), n);
  buffers_.emplace_back(json.data(), json.size());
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
