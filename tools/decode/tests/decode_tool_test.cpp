// Runs the real driftwire-decode program on recorded and crafted captures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cbor_encode.hpp"
#include "driftwire/version.hpp"
#include "test_bytes.hpp"

namespace {

using driftwire::test::ByteVec;
using driftwire::test::cat;
namespace c = driftwire::test::cbor;

// The directory comes from a macro set when the test is compiled, so the recordings are found from
// whatever directory ctest starts in.
const std::string kCorpus = DW_CAPTURE_DIR;

// What one run of the program left behind. The status stays -1 unless the shell exited normally,
// so a killed run matches none of the statuses the tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// failed comparison and not as an error here.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Single-quotes a path for the shell (our paths hold no quotes).
std::string quoted(const std::string& path) {
  std::string out = "'";
  out += path;
  out += '\'';
  return out;
}

// Files the tests wrote, removed when the test program ends.
std::vector<std::string>& written_files() {
  static std::vector<std::string> files;
  return files;
}

// The files are kept until the whole test program ends because a test may pass the same capture to
// several runs.
struct RemoveWrittenFiles : testing::Environment {
  void TearDown() override {
    for (const auto& f : written_files()) std::remove(f.c_str());
  }
};
// The initializer registers the environment before main starts the tests. GoogleTest takes
// ownership of the pointer, so nothing here may delete it.
[[maybe_unused]] testing::Environment* const kCleanup =
    testing::AddGlobalTestEnvironment(new RemoveWrittenFiles);

// Per test and per process, so that tests run in parallel by ctest never share files.
std::string temp_path(const std::string& name) {
  // This is null outside a running test, so temp_path, and with it run and write_capture, may be
  // called from a test body but not from a global initializer.
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "dw_decode_" + std::to_string(getpid()) + "_" + test->name() + "_" +
         name;
}

// Runs the program with `args` (already shell-quoted) and standard input from
// `stdin_path` (or /dev/null), bounded so that a hang fails the test.
Outcome run(const std::string& args, const std::string& stdin_path = "/dev/null") {
  const std::string out = temp_path("out"), err = temp_path("err");
  // When the 60 seconds are over, timeout itself exits with 124, which no test expects. Output and
  // errors go to separate files so that each can be compared on its own.
  const std::string cmd = "timeout 60 '" DW_BIN_DIR "/driftwire-decode' " + args + " <" +
                          quoted(stdin_path) + " >" + quoted(out) + " 2>" + quoted(err);
  const int raw = std::system(cmd.c_str());
  Outcome r;
  // system() returns a wait status, not an exit code, so it has to be unpacked before it is
  // compared with 0, 1 or 2.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// Writes the framing the decoder reads: a 4-byte little-endian length before each message, so 300
// bytes give 2c 01 00 00. The tail goes in raw, without a length of its own, which lets a test end
// the file in the middle of a frame.
std::string write_capture(const std::string& name, const std::vector<ByteVec>& messages,
                          const ByteVec& tail = {}) {
  ByteVec data;
  for (const auto& m : messages) {
    const auto n = static_cast<std::uint32_t>(m.size());
    data.insert(data.end(),
                {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
    data.insert(data.end(), m.begin(), m.end());
  }
  data.insert(data.end(), tail.begin(), tail.end());
  const std::string path = temp_path(name);
  written_files().push_back(path);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path reaches a program that reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size equals the number of
// messages printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

ByteVec header(std::string_view t) {
  return c::map({c::text("t"), c::text(t), c::text("op"), c::uint(1)});
}

// The half second checks the conversion to microseconds: 22:13:20 on that day is 1700000000
// seconds after the epoch, so the frame time must come out as 1700000000500000.
const ByteVec kSync =
    cat({header("#sync"),
         c::map({c::text("seq"), c::uint(5), c::text("time"), c::text("2023-11-14T22:13:20.5Z")})});
const ByteVec kIdentity =
    cat({header("#identity"),
         c::map({c::text("did"), c::text("did:plc:a"), c::text("handle"), c::text("a.test")})});
// The first item is not a map, so decoding fails on the header while the capture framing around it
// stays whole.
const ByteVec kBadHeader = {0x01, 0xa0};

// A message that does not decode still gets its line and leaves the exit status at 0. The receipt
// time of 42 must come back as time_us of the identity event, while the sync message yields no
// events.
TEST(DecodeTool, OneLinePerMessageInMemberOrder) {
  const std::string path = write_capture("crafted", {kSync, kIdentity, kBadHeader});
  const Outcome r = run("--receipt-time-us 42 " + quoted(path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      R"({"index":0,"ok":true,"frame_type":"sync","seq":5,"frame_time_us":1700000000500000,"events":[]})"
      "\n"
      R"({"index":1,"ok":true,"frame_type":"identity","events":[{"did":"did:plc:a","time_us":42,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":"","handle":"a.test"}}]})"
      "\n"
      R"j({"index":2,"ok":false,"error":"bad_frame","detail":"BadFrame(\"header not a CBOR map\")"})j"
      "\n");
}

TEST(DecodeTool, EventsOnlyFromStandardInput) {
  const std::string path = write_capture("events", {kSync, kIdentity, kBadHeader, kIdentity});
  const std::string event =
      R"({"did":"did:plc:a","time_us":1700000000000000,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":"","handle":"a.test"}})"
      "\n";
  // Leaving FILE out and passing "-" must both read standard input. The bad message sits at index
  // 2 between two good ones, so the second event proves that decoding went on after the failure.
  for (const char* args : {"--events", "--events -"}) {
    SCOPED_TRACE(args);
    const Outcome r = run(args, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, event + event);
    EXPECT_NE(r.err.find("message 2: BadFrame(\"header not a CBOR map\")"), std::string::npos)
        << r.err;
  }
}

TEST(DecodeTool, CaptureProblemsExitWithStatusOne) {
  struct Case {
    const char* name;
    std::string args;
    std::size_t lines_printed;
    std::string error;
  };
  // A whole message takes 4 bytes plus its size, so the damage starts at 4 + size after one
  // message and at 8 + 2 * size after two. The messages before it must still be printed.
  const Case cases[] = {
      {"missing file", quoted(temp_path("does-not-exist")), 0, "cannot open"},
      {"length runs past the end",
       quoted(write_capture("cut_body", {kSync}, {0x10, 0x00, 0x00, 0x00, 0xa0})), 1,
       "truncated capture: message 1 at byte " + std::to_string(4 + kSync.size()) +
           " declares 16 bytes but only 1 follow"},
      {"length prefix cut short", quoted(write_capture("cut_len", {kSync, kSync}, {0x10, 0x00})), 2,
       "truncated capture: message 2 at byte " + std::to_string(8 + 2 * kSync.size()) +
           " has only 2 of the 4 length bytes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome r = run(k.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out).size(), k.lines_printed);
    EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
  }
}

TEST(DecodeTool, UsageErrorsExitWithStatusTwo) {
  // These are one positional argument too many, a value that is not a number and an unknown
  // option. Standard output stays empty because parsing fails before any input is read.
  for (const char* args : {"a b", "--receipt-time-us x", "--no-such-flag"}) {
    SCOPED_TRACE(args);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

TEST(DecodeTool, EmptyCaptureIsNoMessages) {
  const Outcome r = run(quoted(write_capture("empty", {})));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(DecodeTool, RecordedCaptures) {
  Outcome r = run(quoted(kCorpus + "/info.bin"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"index\":0,\"ok\":true,\"frame_type\":\"info\",\"events\":[]}\n");

  r = run(quoted(kCorpus + "/error.bin"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      R"({"index":0,"ok":false,"error":"upstream_error","detail":"UpstreamError { error: \"FutureCursor\", message: \"Cursor in the future.\" }"})"
      "\n");

  r = run(quoted(kCorpus + "/varied.bin"));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto got = lines(r.out);
  // An assertion, not an expectation: with the wrong number of lines the checks below would only
  // repeat the failure.
  ASSERT_EQ(got.size(), 295u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string prefix = "{\"index\":" + std::to_string(i) + ",\"ok\":true,\"frame_type\":";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that also checks the running index.
    EXPECT_EQ(got[i].rfind(prefix, 0), 0u) << got[i].substr(0, 200);
  }
}

// A pipe has no size to read up front: the input buffer grows as it fills.
TEST(DecodeTool, PipedInputMatchesFileInput) {
  const std::string varied = quoted(kCorpus + "/varied.bin");
  const std::string out = temp_path("piped");
  written_files().push_back(out);
  const std::string cmd =
      "cat " + varied + " | timeout 60 '" DW_BIN_DIR "/driftwire-decode' >" + quoted(out);
  // The shell reports the status of the last command in a pipe, here the decoder. If cat failed,
  // the comparison with the file run below would show it.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Outcome from_file = run(varied);
  ASSERT_EQ(from_file.status, 0);
  EXPECT_EQ(slurp(out), from_file.out);
}

TEST(DecodeTool, VersionIsTheProjectVersion) {
  const Outcome r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("driftwire-decode ") + driftwire::kVersion + "\n");
}

}  // namespace
