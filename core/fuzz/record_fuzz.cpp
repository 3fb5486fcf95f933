// libFuzzer entry point: one block through the record-to-JSON decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driftwire/core/cid.hpp"
#include "driftwire/core/record_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire;
  static const Cid cid = [] {
    Cid c{};
    c.codec = 0x71;
    c.hash_code = 0x12;
    c.digest_size = 32;
    return c;
  }();
  auto r = decode_record(std::span<const std::uint8_t>(data, size), cid);
  // A record is never empty text, and a failure always says why.
  if (r ? r->empty() : r.error().source.empty()) std::abort();
  return 0;
}
