#include "driftwire/core/cbor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace driftwire {
namespace {

using ByteVec = std::vector<std::uint8_t>;

TEST(DecodeCbor, HeaderMap) {
  // {"t": "#sync", "op": 1}
  const ByteVec in = {0xa2, 0x61, 't', 0x65, '#', 's', 'y', 'n', 'c', 0x62, 'o', 'p', 0x01};
  CborDocument doc;
  auto end = decode_cbor(in, 0, doc);
  ASSERT_TRUE(end) << describe(end.error());
  EXPECT_EQ(*end, in.size());
  const CborValue& root = doc.root();
  ASSERT_TRUE(root.is_map());
  ASSERT_NE(root.find("t"), nullptr);
  EXPECT_EQ(root.find("t")->text(), "#sync");
  std::int64_t op = 0;
  ASSERT_TRUE(root.find("op")->get_int64(op));
  EXPECT_EQ(op, 1);
  EXPECT_EQ(root.find("x"), nullptr);
}

}  // namespace
}  // namespace driftwire
