// What the service's benches share: their command line (--capture FILE,
// --sends N) and the events decoded from a recorded capture.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.hpp"
#include "driftwire/core/decode.hpp"

namespace driftwire::bench {

struct BenchInput {
  std::string capture;
  std::size_t sends = 0;      // events sent per run
  std::vector<Event> events;  // every event of every frame that decodes
  double mean_json_bytes = 0;
};

// Reads the command line and the capture (by default the recorded bulk.bin);
// prints a summary line. Exits with status 2 on a usage error and 1 when the
// capture cannot be read or holds no event.
inline BenchInput load_bench_input(int argc, char** argv, const char* program,
                                   std::size_t default_sends) {
  BenchInput in{DW_CAPTURE_DIR "/bulk.bin", default_sends, {}, 0};
  for (int i = 1; i < argc; i += 2) {
    const std::string_view k = argv[i];
    if (i + 1 < argc && k == "--capture") {
      in.capture = argv[i + 1];
    } else if (i + 1 < argc && k == "--sends") {
      in.sends = std::stoul(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--capture FILE] [--sends N]\n", program);
      std::exit(2);
    }
  }
  auto capture = tools::load_capture(in.capture);
  if (!capture) {
    std::fprintf(stderr, "%s: %s\n", program, capture.error().c_str());
    std::exit(1);
  }
  std::size_t failed = 0;
  for (const CaptureMessage& m : capture->messages) {
    auto frame = decode_frame(m.bytes, 1700000000000000);
    if (!frame) {
      ++failed;
      continue;
    }
    for (auto& e : frame->events) in.events.push_back(std::move(e));
  }
  if (failed) std::fprintf(stderr, "%s: %zu frames failed to decode\n", program, failed);
  if (in.events.empty()) {
    std::fprintf(stderr, "%s: no events in %s\n", program, in.capture.c_str());
    std::exit(1);
  }
  std::size_t json_bytes = 0;
  for (const auto& e : in.events) json_bytes += to_json(e).size();
  in.mean_json_bytes = double(json_bytes) / double(in.events.size());
  std::printf("events: %zu decoded from %s, mean JSON %.0f bytes; %zu sends per run\n",
              in.events.size(), in.capture.c_str(), in.mean_json_bytes, in.sends);
  return in;
}

}  // namespace driftwire::bench
