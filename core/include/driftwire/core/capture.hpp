// The capture format of recorded firehose traffic: each message is a 4-byte
// little-endian length N followed by the N bytes of one firehose message.
// Nothing else, no file header. Tools, tests and benches all walk captures
// with this one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace driftwire {

struct CaptureMessage {
  std::span<const std::uint8_t> bytes;  // a view into the capture
  std::size_t offset = 0;               // where its length prefix starts in the capture
};

// Walks the messages of a capture held in memory, checking every length
// against the bytes left before slicing. `next` returns false at the clean
// end of the capture or when the rest is cut short; `truncated()` tells which
// and `truncation()` describes it.
class CaptureReader {
 public:
  explicit CaptureReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  bool next(CaptureMessage& out) noexcept;
  bool truncated() const noexcept { return truncated_; }
  // "truncated capture: message I at byte P has only K of the 4 length bytes",
  // or "... declares N bytes but only K follow".
  std::string truncation() const;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t index_ = 0;
  bool truncated_ = false;
  std::uint64_t declared_ = 0;  // length the cut-short message claims (0: prefix cut)
};

}  // namespace driftwire
