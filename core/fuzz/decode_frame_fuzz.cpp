// libFuzzer entry point: one firehose message through the whole decoder, then
// every event and error through its text form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire;
  auto r = decode_frame(Bytes(data, size), 1700000000000000);
  std::string out;
  if (r) {
    for (const Event& e : r->events) append_event_json(out, e);
  } else {
    out = debug_string(r.error());
    out += error_label(r.error());
  }
  return 0;
}
