// libFuzzer entry point: a byte stream received on a WebSocket connection,
// fed to the message reader in pieces the way socket reads deliver it. The
// first byte chooses the piece size (1-128 bytes) and which end sent it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driftwire/core/ws_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire::ws;
  if (size == 0) return 0;
  const Sender from = (data[0] & 0x80) != 0 ? Sender::kClient : Sender::kServer;
  const std::size_t piece = (data[0] & 0x7f) + 1u;
  constexpr ReaderLimits kLimits{1 << 16, 1 << 18};
  MessageReader reader(from, kLimits);
  std::vector<std::uint8_t> buffer;
  for (std::size_t fed = 1; fed < size;) {
    const std::size_t n = std::min(piece, size - fed);
    buffer.insert(buffer.end(), data + fed, data + fed + n);
    fed += n;
    for (;;) {
      auto item = reader.next(buffer);
      if (!item) return 0;  // the connection would end here
      if (item->consumed > buffer.size()) std::abort();
      if (item->kind != Item::Kind::kNeedMore && item->consumed == 0) std::abort();
      const auto* p = item->payload.data();
      const bool in_buffer =
          p >= buffer.data() && p + item->payload.size() <= buffer.data() + item->consumed;
      if (!item->payload.empty() && item->kind != Item::Kind::kBinary &&
          item->kind != Item::Kind::kText && !in_buffer)
        std::abort();  // control payloads always point into the input
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(item->consumed));
      if (item->kind == Item::Kind::kNeedMore) {
        if (item->needed <= buffer.size() ||
            item->needed > kMaxHeaderBytes + kLimits.max_frame_payload)
          std::abort();
        break;
      }
    }
  }
  return 0;
}
