// libFuzzer entry point: bytes from a WebSocket client through the server's
// frame reader. The first byte sets how the rest is cut into reads, so that
// frames split across reads are covered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driftwire/core/websocket_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire::ws;
  using Kind = ClientItem::Kind;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  constexpr std::size_t kLimit = 1000;
  ClientReader reader(kLimit);
  bool done = false;
  for (std::size_t pos = 0; pos < size && !done;) {
    const std::size_t n = std::min(chunk, size - pos);
    std::memcpy(reader.prepare(n).data(), data + pos, n);
    reader.commit(n);
    pos += n;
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
          if (item.payload.empty() || item.payload.size() > kMaxCloseReason) std::abort();
          if (item.code != kCloseProtocolError && item.code != kClosePolicyViolation) std::abort();
          done = true;
          break;
        case Kind::kNeedMore:
          break;
      }
    }
  }
  return 0;
}
