// Taking a recorded frame apart and putting it back together after a change:
// its header and body as editable values, the archive as a list of blocks, each
// written again in canonical DAG-CBOR. An unchanged frame comes back byte for
// byte, so that a test's change is the only difference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "driftwire/core/car.hpp"
#include "driftwire/core/cbor.hpp"
#include "driftwire/core/cid.hpp"
#include "driftwire/core/varint.hpp"
#include "driftwire/verify/dag_cbor.hpp"

namespace driftwire::verify::test {

using ByteVec = std::vector<std::uint8_t>;

// A DAG-CBOR value that can be changed: maps have text keys only.
struct Value {
  // A default-made Value is therefore CBOR null.
  CborType type = CborType::kNull;
  // For a negative integer this is the argument n of -1 - n, so the whole 64-bit range fits
  // without a sign.
  std::uint64_t number = 0;  // integer argument, bool, tag number
  double real = 0;
  ByteVec bytes;             // text or byte string
  std::vector<Value> items;  // array items, tag content
  // Kept in the order read or added; sorting waits until `append_to`.
  std::vector<std::pair<std::string, Value>> members;

  // Copies the whole tree recursively, so the result does not depend on the CborDocument or on the
  // message bytes behind it.
  static Value of(const CborValue& v) {
    Value out;
    out.type = v.type();
    switch (v.type()) {
      case CborType::kUnsigned:
      case CborType::kNegative:
        out.number = v.integer_argument();
        break;
      case CborType::kBool:
        out.number = v.bool_value();
        break;
      case CborType::kFloat:
        out.real = v.float_value();
        break;
      case CborType::kBytes:
        out.bytes.assign(v.bytes().begin(), v.bytes().end());
        break;
      case CborType::kText:
        out.bytes.assign(v.text().begin(), v.text().end());
        break;
      case CborType::kTag:
        out.number = v.tag_number();
        out.items.push_back(of(v.tag_content()));
        break;
      case CborType::kArray:
        for (const CborValue& item : v.array_items()) out.items.push_back(of(item));
        break;
      case CborType::kMap:
        for (std::size_t i = 0; i < v.map_size(); ++i)
          out.members.emplace_back(std::string(v.map_key(i).text()), of(v.map_value(i)));
        break;
      case CborType::kNull:
        break;
    }
    return out;
  }

  // The document is local, which works because `of` copies everything out before it goes.
  static Value decode(Bytes bytes) {
    CborDocument doc;
    EXPECT_TRUE(decode_cbor(bytes, 0, doc));
    return of(doc.root());
  }

  static Value text(std::string_view s) {
    Value v;
    v.type = CborType::kText;
    v.bytes.assign(s.begin(), s.end());
    return v;
  }
  static Value byte_string(Bytes b) {
    Value v;
    v.type = CborType::kBytes;
    v.bytes.assign(b.begin(), b.end());
    return v;
  }
  // Encoding the link and decoding it again leaves the tag and its byte string to
  // `append_cid_link`, so the layout is not repeated here.
  static Value link(const Cid& cid) {
    ByteBuffer encoded;
    append_cid_link(encoded, cid);
    return decode(encoded);
  }

  // A view into `bytes`: it goes stale when they are changed.
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  Cid as_cid() const {
    // A link is a tag around a byte string whose first byte is the 00 prefix, so the binary CID
    // starts at offset 1. On a value without items, `at(0)` throws.
    const ByteVec& b = items.at(0).bytes;
    return read_cid(b, 1)->cid;
  }

  // The pointer goes stale when a member is added or erased, since both can move the elements of
  // the vector.
  Value* find(std::string_view key) {
    for (auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  const Value* find(std::string_view key) const { return const_cast<Value*>(this)->find(key); }
  Value& at(std::string_view key) {
    Value* v = find(key);
    EXPECT_NE(v, nullptr) << key;
    return *v;
  }
  // Replacing in place keeps each key single, as canonical maps require. A new key can go to the
  // end because encoding sorts.
  void set(std::string_view key, Value v) {
    if (Value* old = find(key)) {
      *old = std::move(v);
    } else {
      members.emplace_back(std::string(key), std::move(v));
    }
  }
  void erase(std::string_view key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
  }

  void append_to(ByteVec& out) const {
    switch (type) {
      case CborType::kUnsigned:
        return append_cbor_head(out, 0, number);
      case CborType::kNegative:
        return append_cbor_head(out, 1, number);
      case CborType::kBytes:
        return append_cbor_bytes(out, bytes);
      case CborType::kText:
        return append_cbor_text(out, as_text());
      case CborType::kBool:
        out.push_back(number ? 0xf5 : 0xf4);
        return;
      case CborType::kNull:
        return append_cbor_null(out);
      case CborType::kFloat: {
        const auto bits = std::bit_cast<std::uint64_t>(real);
        out.push_back(0xfb);
        // Writes the high byte first: 1.0 has the bits 3ff0000000000000, so s = 56 gives 3f and s
        // = 48 gives f0.
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
        return;
      }
      case CborType::kTag:
        append_cbor_head(out, 6, number);
        return items.at(0).append_to(out);
      case CborType::kArray:
        append_cbor_head(out, 4, items.size());
        for (const Value& item : items) item.append_to(out);
        return;
      case CborType::kMap: {
        // Sorting pointers leaves `members` in its own order, as this method is const, and avoids
        // copying whole subtrees.
        std::vector<const std::pair<std::string, Value>*> sorted;
        for (const auto& m : members) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](auto* a, auto* b) { return canonical_key_less(a->first, b->first); });
        append_cbor_head(out, 5, sorted.size());
        for (const auto* m : sorted) {
          append_cbor_text(out, m->first);
          m->second.append_to(out);
        }
        return;
      }
    }
  }
  ByteVec encode() const {
    ByteVec out;
    append_to(out);
    return out;
  }
};

// A CAR archive: its first root and its sections in order.
struct Archive {
  Cid root;
  // A list and not a map, because order and repeated CIDs have to survive for an unchanged archive
  // to be written back identically.
  std::vector<std::pair<Cid, ByteVec>> blocks;

  static Archive read(Bytes car) {
    Archive out;
    const Varint header = *read_varint(car, 0);
    // `next` is the offset after the varint and `value` the header's length: a one-byte varint
    // holding 58 gives next 1 and a header end of 59.
    const std::size_t header_end = header.next + header.value;
    Value h = Value::decode(car.subspan(header.next, header.value));
    out.root = h.at("roots").items.at(0).as_cid();
    for (std::size_t pos = header_end; pos < car.size();) {
      const Varint length = *read_varint(car, pos);
      // The length covers the CID and the block together, so the block is whatever lies between
      // the end of the CID and `end`.
      const std::size_t end = length.next + length.value;
      // Cutting the view at `end` keeps the CID from being read past its own section.
      const CidRead cid = *read_cid(car.first(end), length.next);
      out.blocks.emplace_back(cid.cid, ByteVec(car.begin() + cid.next, car.begin() + end));
      pos = end;
    }
    return out;
  }

  // Rebuilds the header from `root` alone, with version 1, so a header with several roots or other
  // members would not come back unchanged.
  ByteVec write() const {
    Value header;
    header.type = CborType::kMap;
    Value roots;
    roots.type = CborType::kArray;
    roots.items.push_back(Value::link(root));
    header.set("roots", roots);
    Value version;
    version.type = CborType::kUnsigned;
    version.number = 1;
    header.set("version", version);
    const ByteVec h = header.encode();
    ByteVec out;
    const auto varint = [&](std::uint64_t v) {
      // Low seven bits go first, with the top bit set while more follow: 300 gives ac, then 300 >>
      // 7 = 2 gives 02.
      for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
      out.push_back(static_cast<std::uint8_t>(v));
    };
    varint(h.size());
    out.insert(out.end(), h.begin(), h.end());
    for (const auto& [cid, block] : blocks) {
      std::uint8_t buf[kMaxCidBytes];
      const std::size_t n = write_cid_binary(cid, buf);
      varint(n + block.size());
      out.insert(out.end(), buf, buf + n);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }

  // Gives the first block with this CID. The pointer allows changing the bytes while the CID
  // stays, and it goes stale when blocks are added or erased.
  ByteVec* find(const Cid& cid) {
    for (auto& [c, block] : blocks)
      if (c == cid) return &block;
    return nullptr;
  }
  // Removes every section with this CID, repeated ones included.
  void erase(const Cid& cid) {
    std::erase_if(blocks, [&](const auto& b) { return b.first == cid; });
  }
  // Adds a DAG-CBOR block under its own CID and returns the CID.
  Cid add(const ByteVec& block) {
    // The CID is computed from the bytes, so a block added here matches its hash, unlike one
    // edited through `find`. It goes last, without a look for an equal block.
    const Cid cid = dag_cbor_cid(block);
    blocks.emplace_back(cid, block);
    return cid;
  }
};

// A whole firehose message: header and body values, the body's archive apart.
struct Frame {
  Value header;
  Value body;
  Archive car;

  static Frame read(Bytes message) {
    Frame f;
    CborDocument doc;
    // The two CBOR values of a message follow each other directly; the decoder returns where the
    // header ends, and the body starts there.
    const std::size_t header_end = *decode_cbor(message, 0, doc);
    f.header = Value::of(doc.root());
    // The same document is filled again, which is why the header was copied into `f.header` first.
    EXPECT_TRUE(decode_cbor(message, header_end, doc));
    f.body = Value::of(doc.root());
    // Without `blocks` the archive stays empty.
    if (const Value* blocks = f.body.find("blocks")) f.car = Archive::read(blocks->bytes);
    return f;
  }

  ByteVec write() {
    // The archive is always taken from `car`, so an edit made directly to the body's `blocks` is
    // overwritten, and a body that had none gets one.
    body.set("blocks", Value::byte_string(car.write()));
    ByteVec out = header.encode();
    const ByteVec b = body.encode();
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  // The commit object, decoded from its block.
  Value commit() { return Value::decode(*car.find(car.root)); }

  // Replaces the commit object: its block, the archive's root and the body's
  // `commit` (for a #commit) move to the new CID.
  void set_commit(const Value& commit) {
    const Cid old = car.root;
    // Erasing comes before adding: if the commit encodes to the same bytes as before, the other
    // order would delete the block just added.
    car.erase(old);
    car.root = car.add(commit.encode());
    // The body's link must follow the new root, as a frame whose two disagree is malformed to the
    // verifier.
    if (body.find("commit") != nullptr) body.set("commit", Value::link(car.root));
  }
};

}  // namespace driftwire::verify::test
