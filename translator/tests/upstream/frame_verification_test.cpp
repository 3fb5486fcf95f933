// The verification step as the connection uses it, on recorded frames changed
// so that only verification can tell: a rejected frame is passed over with its
// reason counted, and the frames around it go on, in order.
#include "upstream/frame_verification.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/metrics.hpp"
#include "frame_editor.hpp"
#include "verify_captures.hpp"

namespace driftwire {
namespace {

using verify::VerifyResult;
using verify::test::ByteVec;
using verify::test::Frame;
using verify::test::Value;

// Reads the seq back out of the encoded message, so the sink identifies frames by what it was
// really handed.
std::uint64_t seq_of(Bytes message) { return Frame::read(message).body.at("seq").number; }

// What reached the sink, in order: "deliver <seq>" or "pass <seq>".
class RecordingSink final : public FrameSink {
 public:
  std::vector<std::string> got;

  void deliver(Bytes message, std::int64_t) override {
    got.push_back("deliver " + std::to_string(seq_of(message)));
  }
  void pass_over(std::optional<std::int64_t> seq) override {
    got.push_back("pass " + (seq ? std::to_string(*seq) : std::string("none")));
  }
};

// Loaded once and kept for the whole run, so references to its messages stay valid between calls.
const std::vector<ByteVec>& capture() {
  static const std::vector<ByteVec> messages = verify::test::capture_messages("verify.bin");
  return messages;
}

// A later commit of the capture that creates one post: its index.
std::size_t post_commit() {
  // Starts at 1 and stops one short of the end because the test also submits the messages just
  // before and after the one found.
  for (std::size_t i = 1; i + 1 < capture().size(); ++i) {
    Frame f = Frame::read(capture()[i]);
    if (f.header.at("t").as_text() != "#commit" || f.body.find("prevData") == nullptr) continue;
    Value& ops = f.body.at("ops");
    // A single operation with a cid lets the edits below address items[0] and find its record by
    // that cid.
    if (ops.items.size() == 1 && ops.items[0].find("cid") != nullptr &&
        ops.items[0].at("path").as_text().starts_with("app.bsky.feed.post/"))
      return i;
  }
  // ADD_FAILURE does not leave the function, so an index is still returned for the caller to go on
  // with.
  ADD_FAILURE() << "no post in the capture";
  return 1;
}

// Returns the block inside the frame itself, so assigning to it changes the bytes while the cid
// they are filed under stays the same. The block must be present, as the lookup result is used
// directly.
ByteVec& first_record(Frame& f) {
  return *f.car.find(f.body.at("ops").items[0].at("cid").as_cid());
}

// Leaves the frame alone and returns a re-encoded record; the caller decides whether it replaces
// the old block or is added under a cid of its own.
ByteVec edited_post(Frame& f) {
  Value record = Value::decode(first_record(f));
  record.set("text", Value::text("not what was signed"));
  return record.encode();
}

// One way to spoil a frame, with the result whose counter must go up when it is rejected.
struct Tampering {
  const char* what;
  std::function<void(Frame&)> change;
  VerifyResult reason;
};

TEST(FrameVerification, ARejectedFrameIsPassedOverAndTheOthersGoOnInOrder) {
  const Tampering cases[] = {
      {"a record's bytes changed", [](Frame& f) { first_record(f) = edited_post(f); },
       VerifyResult::kBadBlock},
      {"an operation's cid changed",
       [](Frame& f) {
         // The new block matches its own cid, so the block check has nothing to object to; the
         // tree still holds the old cid, and that is what gives the frame away.
         const Cid other = f.car.add(edited_post(f));
         f.body.at("ops").items[0].set("cid", Value::link(other));
       },
       VerifyResult::kBadTree},
      {"prevData changed", [](Frame& f) { f.body.set("prevData", Value::link(f.car.root)); },
       VerifyResult::kBadTree},
      {"an operation the tree does not hold",
       [](Frame& f) {
         // Taken by value because the changed copy is appended to the same list it comes from.
         Value op = f.body.at("ops").items[0];
         op.set("path", Value::text("app.bsky.feed.post/3zzzzzzzzzzzz"));
         f.body.at("ops").items.push_back(op);
       },
       VerifyResult::kBadTree},
      {"the commit of another account",
       [](Frame& f) { f.body.set("repo", Value::text("did:plc:c3almycloytto524ej7q3dsu")); },
       VerifyResult::kMalformed},
  };
  const std::size_t at = post_commit();
  const ByteVec& before = capture()[at - 1];
  const ByteVec& after = capture()[at + 1];
  const std::string seq = std::to_string(seq_of(capture()[at]));
  VerifySettings settings;
  settings.mode = VerifyMode::kTree;
  // One object serves all the cases, so the same neighbours are submitted again each time and must
  // still be delivered. The sink is checked straight after submit, so results have to arrive
  // before it returns.
  FrameVerification verification(settings, nullptr);
  for (const Tampering& t : cases) {
    SCOPED_TRACE(t.what);
    // Read afresh for each case, so that one edit does not carry over into the next.
    Frame frame = Frame::read(capture()[at]);
    t.change(frame);
    const ByteVec tampered = frame.write();
    metrics::Counter& counted = metrics::commits_verified(t.reason);
    const std::uint64_t counted_before = counted.value();
    RecordingSink sink;
    for (const ByteVec* m : {&before, &tampered, &after}) verification.submit(*m, 0, sink);
    EXPECT_EQ(sink.got,
              (std::vector<std::string>{"deliver " + std::to_string(seq_of(before)), "pass " + seq,
                                        "deliver " + std::to_string(seq_of(after))}));
    EXPECT_EQ(counted.value(), counted_before + 1);
    EXPECT_EQ(verification.waiting(), 0u);
  }
  // The untouched frame goes on.
  RecordingSink sink;
  // Shows that the rejections came from the edits and not from the frame, and that earlier
  // rejections do not count against it.
  verification.submit(capture()[at], 0, sink);
  EXPECT_EQ(sink.got, std::vector<std::string>{"deliver " + seq});
}

}  // namespace
}  // namespace driftwire
