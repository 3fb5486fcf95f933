/*
 * Tests IPC framing, a four-byte little-endian length followed by the body, from both the writing
 * and the reading side. In-memory streams with a settable chunk size force short writes and reads
 * and inject errors; the socket tests then run the same writer and reader over a real Unix socket
 * pair. append_frame() supplies the expected bytes for some writer tests and the input for most
 * reader tests, while cases with literal bytes pin the format itself.
 */
#include "driftwire/wire/ipc_frame.hpp"

// The path the README gives consumers forwards to the same header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "driftwire/core/ipc_frame.hpp"

namespace driftwire::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Accepts at most `chunk` bytes per call; fails with `fail` once `limit` bytes are taken.
struct FakeStream {
  // At the default of 3 not even the four-byte header fits in one call.
  std::size_t chunk = 3;
  std::size_t limit = SIZE_MAX;
  std::error_code fail = std::make_error_code(std::errc::broken_pipe);
  bool accept_zero = false;
  // This many calls fail with `interrupted` before the stream takes its first byte.
  int interrupts = 0;
  Bytes written;
  int calls = 0;

  std::size_t write_some(std::span<const std::uint8_t> b, std::error_code& ec) {
    ++calls;
    if (interrupts > 0) {
      --interrupts;
      ec = std::make_error_code(std::errc::interrupted);
      return 0;
    }
    if (accept_zero) return 0;
    // The call that reaches the limit still succeeds with a short count, and the error comes with
    // the next one. With limit 2, a first call offering 4 bytes takes 2 and the second call fails.
    if (written.size() >= limit) {
      ec = fail;
      return 0;
    }
    std::size_t n = std::min({chunk, b.size(), limit - written.size()});
    written.insert(written.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

// Hands out `data` at most `chunk` bytes per read, then end of stream.
struct FakeSource {
  Bytes data;
  std::size_t chunk = 5;
  std::size_t pos = 0;

  // Once `data` is used up this returns 0 and leaves the error code alone, which is how end of
  // stream is told from a failure.
  std::size_t read_some(std::span<std::uint8_t> b, std::error_code&) {
    std::size_t n = std::min({chunk, b.size(), data.size() - pos});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, b.begin());
    pos += n;
    return n;
  }
};

// A blocking file descriptor as a stream (MSG_NOSIGNAL: a closed peer is an
// error, not a signal).
struct FdStream {
  int fd;
  std::size_t write_some(std::span<const std::uint8_t> b, std::error_code& ec) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) {
      ec = {errno, std::system_category()};
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  std::size_t read_some(std::span<std::uint8_t> b, std::error_code& ec) {
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n < 0) {
      ec = {errno, std::system_category()};
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
};

// Owns both ends of a connected socket pair. A test may close one end early through close(), and
// the destructor closes what is left.
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close(int i) {
    ::close(fd[i]);
    // Marks the end as closed so that the destructor skips it; by then the number could belong to
    // another descriptor.
    fd[i] = -1;
  }
};

Bytes frame_of(std::string_view body) {
  std::string out;
  EXPECT_TRUE(append_frame(out, body));
  return bytes_of(out);
}

TEST(WriteFrame, HeaderIsLittleEndianLengthThenBody) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  // The last size is 4194304, or 0x00400000, so its only nonzero byte is the third one.
  const Case cases[] = {
      {0, {0, 0, 0, 0}},
      {2, {0x02, 0, 0, 0}},
      {0x1234, {0x34, 0x12, 0, 0}},
      {kMaxFrameBytes, {0x00, 0x00, 0x40, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FakeStream s;
    // With the default chunk of 3 the 4 MiB body would take more than a million calls.
    s.chunk = 1 << 20;
    const std::string body(c.size, 'x');
    ASSERT_TRUE(write_frame(s, body));
    ASSERT_EQ(s.written.size(), 4 + c.size);
    EXPECT_EQ(Bytes(s.written.begin(), s.written.begin() + 4), c.header);
    EXPECT_EQ(std::string(s.written.begin() + 4, s.written.end()), body);
  }
}

TEST(WriteFrame, EmptyObjectIsSixBytes) {
  FakeStream s;
  ASSERT_TRUE(write_frame(s, std::string_view("{}")));
  EXPECT_EQ(s.written, (Bytes{0x02, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
}

TEST(WriteFrame, SizeErrorsComeBeforeAnyByte) {
  FakeStream s;
  const std::string body(kMaxFrameBytes + 1, 'x');
  auto r = write_frame(s, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, FrameErrc::kInvalidInput);
  EXPECT_EQ(r.error().message, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  // No call at all means that not even the header went out, so the peer is not left waiting for a
  // body.
  EXPECT_EQ(s.calls, 0);

  // 2^32 is one more than a u32 can hold. Asking for the header alone tests this without a body of
  // 4 GiB.
  auto huge = frame_header(std::size_t{1} << 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, FrameErrc::kInvalidInput);
  EXPECT_EQ(huge.error().message, "frame exceeds u32");

  std::string out = "kept";
  // A refused append must leave earlier content untouched, as the string may already hold other
  // frames.
  EXPECT_FALSE(append_frame(out, body));
  EXPECT_EQ(out, "kept");
}

TEST(WriteFrame, CompletesPartialAndInterruptedWrites) {
  for (std::size_t chunk : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(chunk);
    FakeStream s;
    s.chunk = chunk;
    // The first two calls are interrupted, so the writer has to retry them as well as resume after
    // short writes.
    s.interrupts = 2;
    const std::string body = R"({"did":"did:plc:abc","kind":"identity"})";
    ASSERT_TRUE(write_frame(s, body));
    EXPECT_EQ(s.written, frame_of(body));
  }
}

// A stream that takes nothing and reports no error would keep a plain retry loop spinning forever,
// so the writer has to turn this into an error.
TEST(WriteFrame, ZeroByteWriteFailsWithWriteZero) {
  FakeStream s;
  s.accept_zero = true;
  auto r = write_frame(s, std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, FrameErrc::kWriteZero);
  EXPECT_EQ(r.error().message, "write zero");
}

TEST(WriteFrame, StreamErrorsReturnedAsTheyAre) {
  // The whole frame is 4 + 7 = 11 bytes, so each of these limits stops it short.
  for (std::size_t limit : {0, 2, 4, 6}) {  // in the header, at its end, in the body
    SCOPED_TRACE(limit);
    FakeStream s;
    s.limit = limit;
    auto r = write_frame(s, std::string_view("{\"a\":1}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::broken_pipe);
    EXPECT_EQ(r.error().message, std::make_error_code(std::errc::broken_pipe).message());
  }
}

TEST(FrameReader, ReadsFramesAcrossArbitraryChunks) {
  // The empty body matters: it must come back as a present but empty string, unlike the end of the
  // stream, which is a success holding no string.
  const std::vector<std::string> bodies = {"{}", "", R"({"kind":"commit"})",
                                           std::string(70000, 'y')};
  Bytes stream;
  for (const auto& b : bodies) {
    auto f = frame_of(b);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Chunks of 1 and 3 split the header, 4 ends exactly with it, and 5 also brings the first body
  // byte.
  for (std::size_t chunk : {1, 3, 4, 5, 4096, 1 << 20}) {
    SCOPED_TRACE(chunk);
    FakeSource src{stream, chunk};
    FrameReader reader(src);
    for (const auto& b : bodies) {
      auto got = reader.next();
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, b);
    }
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);  // clean end at a frame boundary
  }
}

TEST(FrameReader, EndInsideAFrameIsAnError) {
  const Bytes whole = frame_of("{\"a\":1}");
  // Starts at 1 because a stream of no bytes is a clean end. Up to 3 the cut is in the header, at
  // 4 it falls right after it, and from 5 to 10 in the body.
  for (std::size_t n = 1; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    FakeSource src{Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)), 2};
    FrameReader reader(src);
    auto got = reader.next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, FrameErrc::kTruncatedFrame);
    EXPECT_THAT(got.error().message, testing::HasSubstr("stream ended inside a frame"));
  }
}

TEST(FrameReader, RefusesLengthAboveLimitBeforeReadingBody) {
  FakeSource src{{0x01, 0x00, 0x40, 0x00}, 4};  // 4194305, no body follows
  FrameReader reader(src);
  auto got = reader.next();
  ASSERT_FALSE(got);
  // Had the reader waited for the body first, the missing bytes would have given kTruncatedFrame
  // instead.
  EXPECT_EQ(got.error().code, FrameErrc::kFrameTooLarge);
  EXPECT_EQ(got.error().message, "frame length 4194305 exceeds the limit of 4194304 bytes");

  FakeSource small{frame_of("12345"), 100};
  // The second argument lowers the limit to 4 bytes, one less than this body.
  FrameReader limited(small, 4);
  EXPECT_FALSE(limited.next());
}

TEST(FrameSocket, FramesSurviveARealSocketWithSmallBuffers) {
  SocketPair sp;
  // A send buffer far smaller than most of the bodies makes the writer block until the reader
  // catches up.
  int small = 4096;
  ASSERT_EQ(::setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Sizes run from 0 to 199 * 997 = 198403 bytes, followed by one body of the largest size
  // allowed.
  std::vector<std::string> bodies;
  for (int i = 0; i < 200; ++i)
    bodies.push_back(std::string(static_cast<std::size_t>(i * 997), 'a' + i % 26));
  bodies.push_back(std::string(kMaxFrameBytes, 'z'));

  // Writing needs its own thread: on a single one, send() would block on the full buffer with
  // nobody reading. The shutdown after the last frame gives the reader its end of stream.
  std::thread writer([&] {
    FdStream out{sp.fd[0]};
    for (const auto& b : bodies) ASSERT_TRUE(write_frame(out, b));
    ::shutdown(sp.fd[0], SHUT_WR);
  });
  FdStream in{sp.fd[1]};
  FrameReader reader(in);
  std::size_t i = 0;
  for (;; ++i) {
    auto got = reader.next();
    ASSERT_TRUE(got) << got.error().message;
    // A success without a body is the end of the stream; i then equals the number of frames read.
    if (!*got) break;
    ASSERT_LT(i, bodies.size());
    ASSERT_EQ(**got, bodies[i]) << i;
  }
  EXPECT_EQ(i, bodies.size());
  writer.join();
}

TEST(FrameSocket, ClosedPeerIsAnErrorNotASignal) {
  SocketPair sp;
  sp.close(1);
  FdStream out{sp.fd[0]};
  auto r = write_frame(out, std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().code == std::errc::broken_pipe ||
              r.error().code == std::errc::connection_reset)
      << r.error().message;
}

TEST(FrameSocket, PeerClosingMidFrameIsTruncated) {
  SocketPair sp;
  const Bytes f = frame_of("{\"kind\":\"account\"}");
  // Leaves off the last three bytes, so the header arrives whole and the stream ends inside the
  // body.
  ASSERT_EQ(::write(sp.fd[0], f.data(), f.size() - 3), static_cast<ssize_t>(f.size() - 3));
  sp.close(0);
  FdStream in{sp.fd[1]};
  FrameReader reader(in);
  auto got = reader.next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, FrameErrc::kTruncatedFrame);
}

}  // namespace
}  // namespace driftwire::ipc
