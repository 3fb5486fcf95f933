/*
 * Checks that read_car turns an archive, a length-prefixed header followed by length-prefixed
 * sections, into a map from CID to block. The archives are assembled from small helpers, so the
 * offsets quoted in expected messages can be worked out from the header and section sizes. The
 * tests cover lookup, duplicates, growth, ownership of the block bytes, exact error texts, and an
 * archive cut at each possible length.
 */
#include "driftwire/core/car.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_bytes.hpp"

namespace driftwire {
namespace {

using test::ByteVec;
using test::cat;
using test::cid_v1_bytes;
using test::repeat;

// A CAR header of `n` bytes; read_car never looks inside it.
ByteVec header(std::uint8_t n) { return cat({{n}, repeat(0xa2, n)}); }

// One section: length varint (one byte), CID, block.
ByteVec section(const ByteVec& cid, const ByteVec& block) {
  // The length counts the CID and the block but not itself.
  const std::size_t n = cid.size() + block.size();
  // One varint byte holds at most 127. EXPECT is used since ASSERT cannot return from a function
  // that has a result.
  EXPECT_LT(n, 128u);
  return cat({{static_cast<std::uint8_t>(n)}, cid, block});
}

// The result is used unchecked, so the bytes must form a valid CID.
Cid cid_of(const ByteVec& bytes) { return read_cid(bytes, 0)->cid; }

std::string text_of(const Bytes* block) {
  // A null pointer gets its own text, so a missing CID cannot pass for an empty block.
  return block ? std::string(block->begin(), block->end()) : "<none>";
}

TEST(ReadCar, IndexesBlocksByCid) {
  const ByteVec car = cat({header(7), section(cid_v1_bytes(1), {'o', 'n', 'e'}),
                           section(cid_v1_bytes(2), {'t', 'w', 'o'})});
  auto map = read_car(car);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(text_of(map->find(cid_of(cid_v1_bytes(1)))), "one");
  EXPECT_EQ(text_of(map->find(cid_of(cid_v1_bytes(2)))), "two");
  EXPECT_EQ(map->find(cid_of(cid_v1_bytes(3))), nullptr);
}

TEST(ReadCar, EdgeCasesThatSucceed) {
  // A header and no sections: an empty map.
  auto empty = read_car(header(5));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The later of two sections with the same CID wins; a bare CID is an empty block.
  auto dup = read_car(cat({header(1), section(cid_v1_bytes(), {'a'}),
                           section(cid_v1_bytes(), {'b'}), section(cid_v1_bytes(9), {})}));
  ASSERT_TRUE(dup) << dup.error().message;
  // Three sections give two entries, as the first two share a CID.
  EXPECT_EQ(dup->size(), 2u);
  EXPECT_EQ(text_of(dup->find(cid_of(cid_v1_bytes()))), "b");
  EXPECT_EQ(text_of(dup->find(cid_of(cid_v1_bytes(9)))), "");

  // Version-0 and version-1 CIDs over one digest are different keys.
  const ByteVec v0 = cat({{0x12, 0x20}, test::digest32()});
  const ByteVec v1 = cat({{0x01, 0x70, 0x12, 0x20}, test::digest32()});
  auto both = read_car(cat({header(0), section(v0, {'0'}), section(v1, {'1'})}));
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(text_of(both->find(cid_of(v0))), "0");
  EXPECT_EQ(text_of(both->find(cid_of(v1))), "1");
}

TEST(ReadCar, ManyBlocksGrowTheMap) {
  ByteVec car = header(0);
  for (int i = 0; i < 300; ++i) {
    // The last two bytes carry i, low byte first, so each of the 300 CIDs is distinct: 299 ends in
    // 2b 01.
    ByteVec cid = cat({{0x01, 0x55, 0x00, 0x02},
                       {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
    car = cat({car, section(cid, {static_cast<std::uint8_t>(i)})});
  }
  auto map = read_car(car);
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const Bytes* block =
        map->find(cid_of(cat({{0x01, 0x55, 0x00, 0x02},
                              {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}})));
    ASSERT_NE(block, nullptr) << i;
    // Block content is i modulo 256, so 0 and 256 hold the same byte and only the CID tells them
    // apart.
    EXPECT_EQ((*block)[0], static_cast<std::uint8_t>(i));
  }
}

TEST(ReadCar, MapOwnsItsBlocksButIntoLeavesThemInTheArchive) {
  ByteVec car = cat({header(1), section(cid_v1_bytes(), {'a'})});
  auto owned = read_car(car);
  BlockMap viewing;
  // viewing refers to bytes in car, which must therefore stay alive and unmoved while the map is
  // used.
  ASSERT_TRUE(read_car_into(car, viewing));
  // The last byte of the archive is the block itself; changing it shows which map holds a copy and
  // which reads the archive.
  car.back() = 'b';
  EXPECT_EQ(text_of(owned->find(cid_of(cid_v1_bytes()))), "a");
  EXPECT_EQ(text_of(viewing.find(cid_of(cid_v1_bytes()))), "b");
  // The owned bytes must travel with the map when it is moved.
  BlockMap moved = std::move(*owned);
  EXPECT_EQ(text_of(moved.find(cid_of(cid_v1_bytes()))), "a");
  viewing.clear();
  EXPECT_TRUE(viewing.empty());
  EXPECT_EQ(viewing.find(cid_of(cid_v1_bytes())), nullptr);
}

struct BadCase {
  const char* name;
  ByteVec bytes;
  std::string_view message;
};

TEST(ReadCar, EveryFailureHasItsMessage) {
  // A 100-byte section whose length varint sits at offset 40 of a 120-byte archive.
  const ByteVec overrun = cat({header(39), {100}, repeat(0, 79)});
  ASSERT_EQ(overrun.size(), 120u);
  // Nine bytes with no value bits, then a 1 shifted by 63: the varint is 2^63.
  const ByteVec huge_length = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  const BadCase cases[] = {
      {"empty", {}, "car header length varint: failed to fill whole buffer"},
      {"header length cut short", {0x85}, "car header length varint: failed to fill whole buffer"},
      {"header length too long", repeat(0x80, 10), "car header length varint: varint too long"},
      {"header past end", cat({{10}, repeat(0, 5)}), "car header: advance past end"},
      {"huge header length", cat({huge_length, repeat(0, 5)}), "car header: advance past end"},
      {"section length cut short", cat({header(2), {0x80}}),
       "block length varint: failed to fill whole buffer"},
      {"section length too long", cat({header(2), repeat(0xff, 10)}),
       "block length varint: varint too long"},
      {"section overruns", overrun, "block overruns buffer: need 141, have 120"},
      // 11 + 2^63: the end offset still fits in 64 bits.
      {"huge section length", cat({header(0), huge_length}),
       "block overruns buffer: need 9223372036854775819, have 11"},
      // 11 + 2^64 - 1: the end offset no longer fits in 64 bits; no wrapping.
      {"section end beyond 64 bits", cat({header(0), repeat(0xff, 9), {0x01}}),
       "block overruns buffer: need 18446744073709551626, have 11"},
      {"empty section", cat({header(0), {0x00}}), "cid parse: unexpected end of file"},
      {"CID longer than its section", cat({header(0), {10}, cid_v1_bytes()}),
       "cid parse: Failed to parse multihash"},
      {"bad CID version", cat({header(0), section({0x03, 0x71, 0x12, 0x00}, {})}),
       "cid parse: Unrecognized CID version"},
      {"version 0 in long form", cat({header(0), section({0x00, 0x71, 0x12, 0x00}, {})}),
       "cid parse: CIDv0 cannot be specified in CIDv1 format"},
      {"CID varint not minimal", cat({header(0), section({0x81, 0x00, 0x71}, {})}),
       "cid parse: Failed to decode unsigned varint format"},
      {"short version-0 digest", cat({header(0), section(cat({{0x12, 0x20}, repeat(1, 20)}), {})}),
       "cid parse: failed to fill whole buffer"},
      {"error after a good section",
       cat({header(0), section(cid_v1_bytes(), {1, 2}), {0x01, 0x01}}),
       "cid parse: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_car(c.bytes);
    // error() is read below, so a success has to end the test here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DecodeErrorKind::kCarBlock);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ReadCar, EveryPrefixEitherFailsOrEndsOnASectionBoundary) {
  const ByteVec first = section(cid_v1_bytes(1), {'x'});
  const ByteVec car = cat({header(3), first, section(cid_v1_bytes(2), {'y', 'z'})});
  // The ends of the header and of each section. 0 is absent: an empty input fails, while a header
  // alone gives an empty map.
  const std::size_t boundaries[] = {4, 4 + first.size(), car.size()};
  for (std::size_t n = 0; n <= car.size(); ++n) {
    auto got = read_car(std::span(car).first(n));
    const bool boundary =
        std::find(std::begin(boundaries), std::end(boundaries), n) != std::end(boundaries);
    EXPECT_EQ(static_cast<bool>(got), boundary) << n << " bytes";
  }
}

}  // namespace
}  // namespace driftwire
