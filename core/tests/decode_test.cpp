/*
 * Drives decode_frame with hand-built messages and with recorded ones. A message is two CBOR
 * values in a row, a header that gives op and t and then a body. summary flattens each result,
 * success or error, into one line of text, so a table of inputs and expected strings can cover
 * classification, relay errors, seq, time, identity and account events. Separate tests fix the
 * labels and the quoting done by debug_string, on which the error rows of the table depend. The
 * last two tests read capture files and check their types, numbering and contents.
 */
#include "driftwire/core/decode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "cbor_encode.hpp"
#include "test_bytes.hpp"
#include "test_captures.hpp"

namespace driftwire {
namespace {

using test::ByteVec;
using test::cat;
namespace c = test::cbor;

// For #sync this takes 13 bytes: 1 for the map head, 2 for the key t, 6 for its value, 3 for the
// key op and 1 for the number. That is where the offset 13 in the body errors comes from.
ByteVec header(std::string_view t) {
  return c::map({c::text("t"), c::text(t), c::text("op"), c::uint(1)});
}
// CBOR stores a negative number as n with the value -1 - n, so neg(0) is -1, the op of an error
// frame. In the same way neg(1) in the table is -2.
const ByteVec kErrorHeader = c::map({c::text("op"), c::neg(0)});
// Microseconds since 1970, the same instant as 2023-11-14T22:13:20Z. Events are stamped with this
// value and not with the time in the frame, which shows in the rows where the frame time is absent
// but time_us is set.
constexpr std::int64_t kReceipt = 1'700'000'000'000'000;

// One line per result: "<type> seq=<n|-> time=<n|-> [<events>]" or the error's debug text.
std::string summary(const Result<DecodedFrame, DecodeError>& r) {
  // An error has no frame to read from, so this return must come before the fields below are
  // touched.
  if (!r) return debug_string(r.error());
  std::string out(frame_type_label(r->frame_type));
  // A dash stands for an absent value, which keeps a missing seq apart from a seq of 0.
  out += " seq=" + (r->seq ? std::to_string(*r->seq) : "-");
  out += " time=" + (r->frame_time_us ? std::to_string(*r->frame_time_us) : "-");
  out += " [";
  for (std::size_t i = 0; i < r->events.size(); ++i) {
    if (i > 0) out += ',';
    append_event_json(out, r->events[i]);
  }
  return out + "]";
}

struct Case {
  const char* name;
  // The whole message, header and body one after the other; rows that test a broken message leave
  // one of them out or damage it.
  ByteVec message;
  std::string expected;
};

// Has to be declared before kCases, whose rows copy it while they are being built.
const ByteVec kDid = c::text("did:plc:a");

// A number that does not fit a signed 64-bit integer counts as absent: op 2^64-1 is reported as 0,
// and seq 2^63 as a dash, while -2^63 still fits. Identity and account events then show seq 0
// although the frame has none. The first entry of a repeated key decides. Bytes after the body are
// ignored. In the nesting row each 0x81 opens a one-element array with a single byte, so offset
// 256 means 256 arrays were opened before the failure.
const Case kCases[] = {
    // CBOR failures.
    {"empty input", {}, R"(HeaderCbor("unexpected end of input at offset 0"))"},
    {"header alone", header("#sync"), R"(BodyCbor("unexpected end of input at offset 13"))"},
    {"body with invalid UTF-8", cat({header("#sync"), {0x61, 0xff}}),
     R"(BodyCbor("invalid UTF-8 in text string at offset 13"))"},
    {"header nested too deep", cat({test::repeat(0x81, 300), {0x00}, c::map({})}),
     R"(HeaderCbor("nesting too deep at offset 256"))"},
    // Classification.
    {"sync with trailing bytes",
     cat({header("#sync"), c::map({c::text("seq"), c::uint(5)}), {0xff, 0x00}}),
     "sync seq=5 time=- []"},
    {"header not a map", cat({c::array({c::uint(1)}), c::map({})}),
     R"(BadFrame("header not a CBOR map"))"},
    {"info with a non-map body", cat({header("#info"), c::uint(7)}), "info seq=- time=- []"},
    {"identity with a non-map body", cat({header("#identity"), c::uint(7)}),
     R"(BadFrame("identity body not a CBOR map"))"},
    {"account with a non-map body", cat({header("#account"), c::array({})}),
     R"(BadFrame("account body not a CBOR map"))"},
    {"commit with a non-map body", cat({header("#commit"), c::null()}),
     R"(BadFrame("commit body not a CBOR map"))"},
    {"commit too big",
     cat({header("#commit"),
          c::map({c::text("seq"), c::uint(9), c::text("tooBig"), c::boolean(true)})}),
     "commit seq=9 time=- []"},
    {"no op", cat({c::map({c::text("t"), c::text("#sync")}), c::map({})}),
     R"(BadFrame("unexpected op 0"))"},
    {"op 2", cat({c::map({c::text("op"), c::uint(2)}), c::map({})}),
     R"(BadFrame("unexpected op 2"))"},
    {"op -2", cat({c::map({c::text("op"), c::neg(1)}), c::map({})}),
     R"(BadFrame("unexpected op -2"))"},
    {"op 2^64-1", cat({c::map({c::text("op"), c::uint(UINT64_MAX)}), c::map({})}),
     R"(BadFrame("unexpected op 0"))"},
    {"op the float 1.0", cat({c::map({c::text("op"), {0xf9, 0x3c, 0x00}}), c::map({})}),
     R"(BadFrame("unexpected op 0"))"},
    {"op later in the map than a wrong-kind op",
     cat({c::map({c::text("op"), c::text("1"), c::text("op"), c::uint(1)}), c::map({})}),
     R"(BadFrame("unexpected op 0"))"},
    {"first t is an integer",
     cat({c::map({c::text("t"), c::uint(1), c::text("t"), c::text("#commit"), c::text("op"),
                  c::uint(1)}),
          c::map({})}),
     "unknown seq=- time=- []"},
    {"no t", cat({c::map({c::text("op"), c::uint(1)}), c::map({c::text("seq"), c::uint(3)})}),
     "unknown seq=3 time=- []"},
    {"t compared byte for byte", cat({header("#Sync"), c::map({})}), "unknown seq=- time=- []"},
    {"unknown t", cat({header("#labels"), c::map({})}), "unknown seq=- time=- []"},
    // Relay error frames.
    {"error with only error",
     cat({kErrorHeader, c::map({c::text("error"), c::text("FutureCursor")})}),
     R"(UpstreamError { error: "FutureCursor", message: "" })"},
    {"error with an empty body", cat({kErrorHeader, c::map({})}),
     R"(UpstreamError { error: "", message: "" })"},
    {"error with non-text entries",
     cat({kErrorHeader, c::map({c::text("error"), c::uint(1), c::text("message"), c::text("m")})}),
     R"(UpstreamError { error: "", message: "m" })"},
    {"error with a non-map body", cat({kErrorHeader, c::text("x")}),
     R"(BadFrame("error body not a CBOR map"))"},
    {"error frame with t #info is still an error",
     cat({c::map({c::text("t"), c::text("#info"), c::text("op"), c::neg(0)}), c::map({})}),
     R"(UpstreamError { error: "", message: "" })"},
    // seq and time.
    {"time with half a second",
     cat({header("#sync"), c::map({c::text("time"), c::text("2023-11-14T22:13:20.5Z")})}),
     "sync seq=- time=1700000000500000 []"},
    {"time not RFC 3339",
     cat({header("#sync"),
          c::map({c::text("seq"), c::uint(1), c::text("time"), c::text("yesterday")})}),
     "sync seq=1 time=- []"},
    {"time not a text", cat({header("#sync"), c::map({c::text("time"), c::uint(1700000000)})}),
     "sync seq=- time=- []"},
    {"seq 2^63", cat({header("#sync"), c::map({c::text("seq"), c::uint(1ull << 63)})}),
     "sync seq=- time=- []"},
    {"seq -2^63", cat({header("#sync"), c::map({c::text("seq"), c::neg((1ull << 63) - 1)})}),
     "sync seq=-9223372036854775808 time=- []"},
    {"first seq wins",
     cat({header("#sync"), c::map({c::text("seq"), c::uint(1), c::text("seq"), c::uint(2)})}),
     "sync seq=1 time=- []"},
    // Identity.
    {"identity in full",
     cat({header("#identity"),
          c::map({c::text("did"), kDid, c::text("seq"), c::uint(7), c::text("time"),
                  c::text("2023-11-14T22:13:20Z"), c::text("handle"), c::text("a.test"),
                  c::text("x"), c::uint(1)})}),
     R"(identity seq=7 time=1700000000000000 [{"did":"did:plc:a","time_us":1700000000000000,"kind":"identity","identity":{"seq":7,"did":"did:plc:a","time":"2023-11-14T22:13:20Z","handle":"a.test"}}])"},
    {"identity with wrong kinds",
     cat({header("#identity"),
          c::map({c::text("did"), kDid, c::text("seq"), c::uint(1ull << 63), c::text("time"),
                  c::uint(5), c::text("handle"), c::null()})}),
     R"(identity seq=- time=- [{"did":"did:plc:a","time_us":1700000000000000,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":""}}])"},
    {"identity without did", cat({header("#identity"), c::map({c::text("seq"), c::uint(1)})}),
     R"(BadFrame("identity.did missing"))"},
    {"identity whose first did is not a text",
     cat({header("#identity"), c::map({c::text("did"), c::bytes({1}), c::text("did"), kDid})}),
     R"(BadFrame("identity.did missing"))"},
    // Account.
    {"account in full",
     cat({header("#account"),
          c::map({c::text("seq"), c::uint(3), c::text("did"), kDid, c::text("time"), c::text("t0"),
                  c::text("active"), c::boolean(true), c::text("status"), c::text("takendown")})}),
     R"(account seq=3 time=- [{"did":"did:plc:a","time_us":1700000000000000,"kind":"account","account":{"seq":3,"did":"did:plc:a","time":"t0","active":true,"status":"takendown"}}])"},
    {"account with wrong kinds",
     cat({header("#account"), c::map({c::text("did"), kDid, c::text("active"), c::uint(1),
                                      c::text("status"), c::uint(2)})}),
     R"(account seq=- time=- [{"did":"did:plc:a","time_us":1700000000000000,"kind":"account","account":{"seq":0,"did":"did:plc:a","time":"","active":false}}])"},
    {"account without did",
     cat({header("#account"), c::map({c::text("active"), c::boolean(true)})}),
     R"(BadFrame("account.did missing"))"},
};

TEST(DecodeFrame, Table) {
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // A mismatch does not stop the loop, so one run reports every row that differs.
    EXPECT_EQ(summary(decode_frame(k.message, kReceipt)), k.expected);
  }
}

// The labels are compared as exact text, so renaming one has to be done here too.
TEST(DecodeFrame, ErrorLabels) {
  const std::pair<DecodeErrorKind, const char*> labels[] = {
      {DecodeErrorKind::kHeaderCbor, "header_cbor"},
      {DecodeErrorKind::kBodyCbor, "body_cbor"},
      {DecodeErrorKind::kBadFrame, "bad_frame"},
      {DecodeErrorKind::kCarBlock, "car_block"},
      {DecodeErrorKind::kMissingRecord, "missing_record"},
      {DecodeErrorKind::kRecordCbor, "record_cbor"},
      {DecodeErrorKind::kUpstreamError, "upstream_error"},
  };
  for (const auto& [kind, label] : labels) EXPECT_EQ(error_label(kind), label);
  const std::pair<FrameType, const char*> types[] = {
      {FrameType::kCommit, "commit"},   {FrameType::kIdentity, "identity"},
      {FrameType::kAccount, "account"}, {FrameType::kSync, "sync"},
      {FrameType::kInfo, "info"},       {FrameType::kUnknown, "unknown"},
  };
  for (const auto& [type, label] : types) EXPECT_EQ(frame_type_label(type), label);
}

// Only the fields that a kind uses need to be given; the rest stay empty. The order differs from
// how the text is printed: error comes last here but first in an UpstreamError.
DecodeError error_of(DecodeErrorKind kind, std::string message, std::string cid = "",
                     std::string source = "", std::string error = "") {
  DecodeError e;
  e.kind = kind;
  e.message = std::move(message);
  e.cid = std::move(cid);
  e.source = std::move(source);
  e.error = std::move(error);
  return e;
}

// Kinds with only a message print it in round brackets, and the others print named fields in
// braces.
TEST(DebugString, FormsAndQuoting) {
  struct Case {
    DecodeError error;
    const char* text;
  };
  const Case cases[] = {
      {error_of(DecodeErrorKind::kBadFrame, "account.did missing"),
       R"(BadFrame("account.did missing"))"},
      {error_of(DecodeErrorKind::kHeaderCbor, "x"), R"(HeaderCbor("x"))"},
      {error_of(DecodeErrorKind::kBodyCbor, ""), R"(BodyCbor(""))"},
      {error_of(DecodeErrorKind::kCarBlock, "car header: advance past end"),
       R"(CarBlock("car header: advance past end"))"},
      {error_of(DecodeErrorKind::kMissingRecord, "", "bafy"), R"(MissingRecord { cid: "bafy" })"},
      {error_of(DecodeErrorKind::kRecordCbor, "", "bafy", "DuplicateMapKey"),
       R"(RecordCbor { cid: "bafy", source: DuplicateMapKey })"},
      {error_of(DecodeErrorKind::kUpstreamError, "Cursor in the future.", "", "", "FutureCursor"),
       R"(UpstreamError { error: "FutureCursor", message: "Cursor in the future." })"},
      {error_of(DecodeErrorKind::kBadFrame, std::string("q\"b\\z\0t\tn\nr\r", 12)),
       R"(BadFrame("q\"b\\z\0t\tn\nr\r"))"},
      {error_of(DecodeErrorKind::kBadFrame, "\x01\x08\x0b\x0c\x1b\x1f\x7f"),
       R"(BadFrame("\u{1}\u{8}\u{b}\u{c}\u{1b}\u{1f}\u{7f}"))"},
      {error_of(DecodeErrorKind::kBadFrame, "op.path 'é/€' ~'"), R"(BadFrame("op.path 'é/€' ~'"))"},
  };
  for (const auto& k : cases) EXPECT_EQ(debug_string(k.error), k.text);
}

TEST(DecodeFrame, CorpusFramesDecode) {
  for (const char* name : {"varied.bin", "bulk.bin"}) {
    SCOPED_TRACE(name);
    const auto frames = test::capture_messages(name);
    // An empty capture would let the loop below pass without checking anything.
    ASSERT_FALSE(frames.empty());
    // The keys are views and not copies, so the labels have to outlive the loop that counts them.
    std::map<std::string_view, std::size_t> types;
    // Starts again for each capture: the frames of a file are numbered from 1 without gaps.
    std::int64_t expected_seq = 1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto r = decode_frame(frames[i], kReceipt);
      ASSERT_TRUE(r) << "frame " << i << ": " << debug_string(r.error());
      ++types[frame_type_label(r->frame_type)];
      // seq is optional, so a frame without one fails here as well as a frame out of order. After
      // this line it may be dereferenced.
      ASSERT_EQ(r->seq, expected_seq++) << "frame " << i;
      ASSERT_TRUE(r->frame_time_us) << "frame " << i;
      if (r->frame_type == FrameType::kIdentity || r->frame_type == FrameType::kAccount) {
        ASSERT_EQ(r->events.size(), 1u);
        const Event& ev = r->events[0];
        // The event carries the receipt time passed in, although the frame has a time of its own.
        EXPECT_EQ(ev.time_us, kReceipt);
        // An event from these two frame types holds either identity or account, so when identity
        // is absent the other one is read.
        EXPECT_EQ(ev.identity ? ev.identity->seq : ev.account->seq, *r->seq);
        EXPECT_EQ(ev.identity ? ev.identity->did : ev.account->did, ev.did);
      } else if (r->frame_type != FrameType::kCommit) {
        // Commits are left out of this branch because their number of events depends on their
        // operations; the types that remain must yield none.
        EXPECT_TRUE(r->events.empty());
      }
    }
    // Indexing a map with an absent key inserts a zero, so a type that did not occur compares as
    // 0.
    EXPECT_EQ(types["unknown"], 0u);
    // The exact counts belong to this one recording and change if the file is recorded again.
    if (std::string_view(name) == "varied.bin") {
      EXPECT_EQ(types["commit"], 266u);
      EXPECT_EQ(types["account"], 12u);
      EXPECT_EQ(types["identity"], 9u);
      EXPECT_EQ(types["sync"], 8u);
    }
  }
}

TEST(DecodeFrame, CorpusInfoAndRelayError) {
  const auto info = test::capture_messages("info.bin");
  ASSERT_EQ(info.size(), 1u);
  // An info frame is a success with no events, while the relay error below comes back as a failed
  // result.
  EXPECT_EQ(summary(decode_frame(info[0], kReceipt)), "info seq=- time=- []");

  const auto error = test::capture_messages("error.bin");
  ASSERT_EQ(error.size(), 1u);
  const auto r = decode_frame(error[0], kReceipt);
  // Must stop the test when it fails, since the lines below read an error that a success would not
  // have.
  ASSERT_FALSE(r);
  EXPECT_EQ(error_label(r.error()), "upstream_error");
  // error holds the short name sent by the relay and message its sentence; the kind alone gives
  // the label.
  EXPECT_EQ(r.error().error, "FutureCursor");
  EXPECT_EQ(r.error().message, "Cursor in the future.");
}

}  // namespace
}  // namespace driftwire
