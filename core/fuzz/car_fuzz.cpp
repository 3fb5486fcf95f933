// libFuzzer entry point: one CAR archive indexed, every block looked up again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driftwire/core/car.hpp"
#include "driftwire/core/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire;
  const Bytes archive(data, size);
  BlockMap viewing;
  auto into = read_car_into(archive, viewing);
  auto owned = read_car(archive);
  // Both readers agree, and every section's CID finds a block of the archive.
  if (static_cast<bool>(into) != static_cast<bool>(owned)) std::abort();
  if (!owned) return 0;
  if (owned->size() != viewing.size()) std::abort();
  std::size_t pos = read_varint(archive, 0)->next;
  pos += static_cast<std::size_t>(read_varint(archive, 0)->value);
  while (pos < size) {
    const Varint length = *read_varint(archive, pos);
    const std::size_t end = length.next + static_cast<std::size_t>(length.value);
    const Cid cid = read_cid(archive.first(end), length.next)->cid;
    const Bytes* block = viewing.find(cid);
    if (!block || block->data() < data || block->data() + block->size() > data + size) std::abort();
    if (!owned->find(cid)) std::abort();
    pos = end;
  }
  return 0;
}
