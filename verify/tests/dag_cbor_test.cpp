/*
 * Decodes a table of CBOR inputs and passes each root to `append_canonical`, which must either
 * write exactly the expected canonical bytes or refuse.
 */
#include "driftwire/verify/dag_cbor.hpp"

#include <gtest/gtest.h>

#include "driftwire/core/cbor.hpp"

namespace driftwire::verify {
namespace {

using ByteVec = std::vector<std::uint8_t>;

struct Case {
  const char* what;
  ByteVec in;
  ByteVec canonical;  // empty: has no canonical form
};

// Worked numbers: 39 00 01 is -1 - 1 = -2, whose shortest head is 21; the half float 3c00 is 1.0,
// which becomes fb 3f f0 and six zeros.
const Case kCases[] = {
    {"map keys shorter first, then by byte",
     {0xa3, 0x62, 'a', 'a', 0x01, 0x61, 'b', 0x02, 0x61, 'a', 0x03},
     {0xa3, 0x61, 'a', 0x03, 0x61, 'b', 0x02, 0x62, 'a', 'a', 0x01}},
    {"integers and lengths in their shortest head",
     {0x82, 0x19, 0x00, 0x05, 0x39, 0x00, 0x01},
     {0x82, 0x05, 0x21}},
    {"indefinite lengths made definite", {0x5f, 0x41, 0x01, 0x41, 0x02, 0xff}, {0x42, 0x01, 0x02}},
    {"floats as 64 bits", {0xf9, 0x3c, 0x00}, {0xfb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
    {"a CID link kept", {0xd8, 0x2a, 0x42, 0x00, 0x01}, {0xd8, 0x2a, 0x42, 0x00, 0x01}},
    {"a key that is not text", {0xa1, 0x01, 0x02}, {}},
    {"a key twice", {0xa2, 0x61, 'a', 0x01, 0x61, 'a', 0x02}, {}},
    {"a tag other than 42", {0xc1, 0x01}, {}},
    {"tag 42 around text", {0xd8, 0x2a, 0x61, 'a'}, {}},
};

TEST(AppendCanonical, ReencodesOrRefuses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CborDocument doc;
    // Inputs without a canonical form must decode as well, so that the refusal is shown to come
    // from `append_canonical` and not from the decoder.
    ASSERT_TRUE(decode_cbor(c.in, 0, doc));
    ByteBuffer out;
    const bool ok = append_canonical(out, doc.root());
    EXPECT_EQ(ok, !c.canonical.empty());
    if (ok) {
      EXPECT_EQ(out, c.canonical);
    }
  }
}

}  // namespace
}  // namespace driftwire::verify
