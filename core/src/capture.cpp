/*
 * Walks a buffer of messages, each a 4-byte little-endian length followed by that many bytes, and
 * hands out views into that buffer. A false return means the end or a cut-off message; truncated_
 * tells which, and truncation() words the latter from the position, which a failed read leaves
 * unmoved.
 */
#include "driftwire/core/capture.hpp"

namespace driftwire {

bool CaptureReader::next(CaptureMessage& out) noexcept {
  const std::size_t left = data_.size() - pos_;
  if (left == 0) return false;
  if (left < 4) {
    truncated_ = true;
    return false;
  }
  const std::uint32_t n = std::uint32_t{data_[pos_]} | std::uint32_t{data_[pos_ + 1]} << 8 |
                          std::uint32_t{data_[pos_ + 2]} << 16 |
                          std::uint32_t{data_[pos_ + 3]} << 24;
  // Subtracting from left, at least 4 here, avoids a sum that could overflow.
  if (n > left - 4) {
    truncated_ = true;
    declared_ = n;
    return false;
  }
  out.bytes = data_.subspan(pos_ + 4, n);
  out.offset = pos_;
  pos_ += 4 + std::size_t{n};
  ++index_;
  return true;
}

std::string CaptureReader::truncation() const {
  const std::size_t left = data_.size() - pos_;
  std::string m =
      "truncated capture: message " + std::to_string(index_) + " at byte " + std::to_string(pos_);
  if (left < 4) {
    m += " has only " + std::to_string(left) + " of the 4 length bytes";
  } else {
    m += " declares " + std::to_string(declared_) + " bytes but only " + std::to_string(left - 4) +
         " follow";
  }
  return m;
}

}  // namespace driftwire
