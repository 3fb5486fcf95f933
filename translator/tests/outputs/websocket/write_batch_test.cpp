#include "outputs/websocket/write_batch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace driftwire {
namespace {

struct Frame {
  ws::Opcode opcode;
  bool fin;
  std::string payload;
};

// Reads `bytes` back as the unmasked frames a client receives; fails the
// test on anything else.
std::vector<Frame> parse_frames(const std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::span<const std::uint8_t> rest(
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at);
    auto header = ws::parse_frame_header(rest, ws::Sender::kServer);
    if (!header || !*header) {
      ADD_FAILURE() << "no whole frame header at byte " << at;
      return frames;
    }
    const ws::FrameHeader& h = **header;
    if (h.header_size + h.payload_size > rest.size()) {
      ADD_FAILURE() << "frame at byte " << at << " runs past the end";
      return frames;
    }
    frames.push_back({h.opcode, h.fin, bytes.substr(at + h.header_size, h.payload_size)});
    at += h.header_size + h.payload_size;
  }
  return frames;
}

// What one gathered write of `batch` puts on the wire.
std::string wire_bytes(const WriteBatch& batch) {
  std::string out;
  for (const iovec& p : batch.pieces()) out.append(static_cast<const char*>(p.iov_base), p.iov_len);
  return out;
}

TEST(WriteBatch, EachEventIsOneTextFrameWhateverItsLength) {
  // Around each step of the length encoding: 7 bits, 16 bits, 64 bits.
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65'535, 65'536, 70'000};
  std::vector<std::string> jsons;
  for (std::size_t n : sizes) jsons.push_back(std::string(n, 'j'));
  WriteBatch batch;
  for (const std::string& json : jsons) batch.add(nullptr, json);
  const std::vector<Frame> frames = parse_frames(wire_bytes(batch));
  ASSERT_EQ(frames.size(), jsons.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(frames[i].opcode, ws::Opcode::kText);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].payload, jsons[i]);
  }
}

TEST(WriteBatch, FullAtItsEventOrByteBound) {
  WriteBatch by_count;
  const std::string small = "{}";
  for (std::size_t i = 0; i < WriteBatch::kMaxEvents; ++i) {
    EXPECT_FALSE(by_count.full()) << i;
    by_count.add(nullptr, small);
  }
  EXPECT_TRUE(by_count.full());

  WriteBatch by_bytes;
  const std::string half(WriteBatch::kMaxBytes / 2, 'x');
  by_bytes.add(nullptr, half);
  EXPECT_FALSE(by_bytes.full());
  by_bytes.add(nullptr, half);  // with the headers, past the bound
  EXPECT_TRUE(by_bytes.full());
}

TEST(WriteBatch, HoldsEachEventUntilCleared) {
  Event e;
  e.did = "did:plc:held";
  e.kind = EventKind::kIdentity;
  e.identity = Identity{1, "did:plc:held", "2024-01-01T00:00:00Z", std::nullopt};
  auto event = PublishedEvent::make(std::move(e));
  const PublishedEventPtr watch = event;  // a count of 1: only this test holds it
  const std::string json(event->json());

  WriteBatch batch;
  batch.add(event, event->json());
  event.reset();
  ASSERT_EQ(watch.use_count(), 2u) << "the batch must keep the JSON it points to alive";
  const std::vector<Frame> frames = parse_frames(wire_bytes(batch));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, json);

  batch.clear();
  EXPECT_EQ(watch.use_count(), 1u);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.pieces().empty());
  // Reused after a clear: the headers are written afresh.
  batch.add(nullptr, "{\"again\":1}");
  const std::vector<Frame> again = parse_frames(wire_bytes(batch));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload, "{\"again\":1}");
}

TEST(ControlFrames, GoOutPongPingCloseThenNothing) {
  ControlFrames control;
  EXPECT_TRUE(control.empty());
  control.close = ws::close_payload(ws::kClosePolicyViolation, "bye");
  control.ping = true;
  control.pong = "latest";
  EXPECT_FALSE(control.empty());

  const std::vector<Frame> frames = parse_frames(control.take());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, ws::Opcode::kPong);
  EXPECT_EQ(frames[0].payload, "latest");
  EXPECT_EQ(frames[1].opcode, ws::Opcode::kPing);
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_EQ(frames[2].opcode, ws::Opcode::kClose);
  EXPECT_EQ(frames[2].payload, ws::close_payload(ws::kClosePolicyViolation, "bye"));

  EXPECT_TRUE(control.empty());
  EXPECT_EQ(control.take(), "");
}

}  // namespace
}  // namespace driftwire
