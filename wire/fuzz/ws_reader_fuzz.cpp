// libFuzzer entry point: a byte stream received on a WebSocket connection,
// fed to the message reader in pieces the way socket reads deliver it. The
// first byte chooses the piece size (1-128 bytes) and which end sent it; a
// client's stream also goes through the server's policy (ClientReader).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driftwire/wire/ws_client_reader.hpp"
#include "driftwire/wire/ws_reader.hpp"

namespace {

using namespace driftwire::ws;

// Drives MessageReader directly and aborts when an item breaks the contract between `consumed`,
// `needed` and `payload`. An error from the reader ends the run normally, because malformed input
// is expected here.
void read_messages(Sender from, std::size_t piece, const std::uint8_t* data, std::size_t size) {
  constexpr ReaderLimits kLimits{1 << 16, 1 << 18};
  MessageReader reader(from, kLimits);
  std::vector<std::uint8_t> buffer;
  for (std::size_t fed = 0; fed < size;) {
    const std::size_t n = std::min(piece, size - fed);
    buffer.insert(buffer.end(), data + fed, data + fed + n);
    fed += n;
    for (;;) {
      auto item = reader.next(buffer);
      if (!item) return;  // the connection would end here
      if (item->consumed > buffer.size()) std::abort();
      // An item other than kNeedMore that consumed nothing would be found again on the same bytes,
      // and this loop would not end.
      if (item->kind != Item::Kind::kNeedMore && item->consumed == 0) std::abort();
      const auto* p = item->payload.data();
      const bool in_buffer =
          p >= buffer.data() && p + item->payload.size() <= buffer.data() + item->consumed;
      // Data messages are exempt because one that came in fragments is assembled in the reader's
      // own memory. This must run before the erase below, which shifts the bytes `payload` points
      // at.
      if (!item->payload.empty() && item->kind != Item::Kind::kBinary &&
          item->kind != Item::Kind::kText && !in_buffer)
        std::abort();  // control payloads always point into the input
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(item->consumed));
      if (item->kind == Item::Kind::kNeedMore) {
        // `needed` counts from after the consumed bytes, so it is compared once they are erased. A
        // value already covered by the buffer would mean the reader stopped too early; the upper
        // bound is 14 + 65536 = 65550.
        if (item->needed <= buffer.size() ||
            item->needed > kMaxHeaderBytes + kLimits.max_frame_payload)
          std::abort();
        break;
      }
    }
  }
}

void read_client(std::size_t piece, const std::uint8_t* data, std::size_t size) {
  using Kind = ClientItem::Kind;
  constexpr std::size_t kLimit = 1000;
  ClientReader reader(kLimit);
  bool done = false;
  for (std::size_t pos = 0; pos < size && !done;) {
    const std::size_t n = std::min(piece, size - pos);
    std::memcpy(reader.prepare(n).data(), data + pos, n);
    reader.commit(n);
    pos += n;
    // Items are drained before the next prepare(), which invalidates their views. After kClose or
    // kFail the reader answers kNeedMore, which ends this loop, while `done` ends the outer one.
    for (ClientItem item = reader.next(); item.kind != Kind::kNeedMore; item = reader.next()) {
      switch (item.kind) {
        case Kind::kText:
          if (item.payload.size() > kLimit) std::abort();
          break;
        case Kind::kPing:
        case Kind::kPong:
          if (item.payload.size() > kMaxControlPayload) std::abort();
          break;
        case Kind::kClose:
          if (item.payload.size() > kMaxCloseReason) std::abort();
          done = true;
          break;
        case Kind::kFail:
          // The reason must be present and fit in a close frame behind its 2-byte code: 125 - 2 =
          // 123 bytes.
          if (item.payload.empty() || item.payload.size() > kMaxCloseReason) std::abort();
          if (item.code != kCloseProtocolError && item.code != kClosePolicyViolation &&
              item.code != kCloseInvalidPayload)
            std::abort();
          done = true;
          break;
        case Kind::kNeedMore:
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Sender from = (data[0] & 0x80) != 0 ? Sender::kClient : Sender::kServer;
  // Adding 1 keeps the piece from being zero, with which the feeding loops would never advance. A
  // first byte of 0x83 means a client's stream in pieces of 4 bytes.
  const std::size_t piece = (data[0] & 0x7f) + 1u;
  read_messages(from, piece, data + 1, size - 1);
  if (from == Sender::kClient) read_client(piece, data + 1, size - 1);
  return 0;
}
