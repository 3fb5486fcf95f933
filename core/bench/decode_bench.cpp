// Decoding and serialising recorded firehose traffic, per core. Frames/s and
// bytes/s count the capture's frames and frame bytes; "allocs/frame" counts heap
// allocations per frame, taken from the replaceable operator new below.
//   build/release/bin/decode_bench [--capture FILE] [--benchmark_filter=...]
// Without --capture it measures the recorded bulk.bin (and varied.bin for the
// service's path); with it, the benchmarks run on FILE alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace driftwire {
namespace {

struct Capture {
  tools::CaptureFile file;
  std::vector<Bytes> frames;
  std::size_t frame_bytes = 0;
};

// Loads `path` once; later calls for the same path return the same capture.
const Capture& capture(const std::string& path) {
  static std::vector<std::pair<std::string, Capture>> loaded;
  for (const auto& [p, c] : loaded) {
    if (p == path) return c;
  }
  auto file = tools::load_capture(path);
  if (!file || file->messages.empty()) {
    std::fprintf(stderr, "decode_bench: %s\n",
                 file ? (path + ": no frames").c_str() : file.error().c_str());
    std::exit(1);
  }
  Capture c{std::move(*file), {}, 0};
  for (const CaptureMessage& m : c.file.messages) {
    c.frames.push_back(m.bytes);
    c.frame_bytes += m.bytes.size();
  }
  loaded.emplace_back(path, std::move(c));
  return loaded.back().second;
}

void report(benchmark::State& state, const Capture& c, std::uint64_t allocations) {
  const auto frames = static_cast<std::int64_t>(state.iterations() * c.frames.size());
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.frame_bytes));
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(frames));
}

// Every frame decoded into its events (which are then dropped).
void BM_Decode(benchmark::State& state, const std::string& name) {
  const Capture& c = capture(name);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (Bytes frame : c.frames) {
      auto r = decode_frame(frame, 1700000000000000);
      benchmark::DoNotOptimize(r);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report(state, c, allocations);
}

// Every event of every frame serialised to JSON, from events decoded beforehand.
void BM_Serialise(benchmark::State& state, const std::string& name) {
  const Capture& c = capture(name);
  std::vector<Event> events;
  for (Bytes frame : c.frames) {
    auto r = decode_frame(frame, 1700000000000000);
    if (!r) continue;
    for (auto& e : r->events) events.push_back(std::move(e));
  }
  std::string out;
  std::uint64_t json_bytes = 0;
  for (auto _ : state) {
    for (const Event& e : events) {
      out.clear();
      append_event_json(out, e);
      json_bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, c, 0);
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * events.size()), benchmark::Counter::kIsRate);
  state.counters["json_B/s"] = benchmark::Counter(
      static_cast<double>(json_bytes), benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

// The upstream path: decode every frame and serialise each of its events. With
// `received`, each frame is first copied into one reused buffer, as a WebSocket
// read leaves it: the decoder then finds it in cache, as it does in the service.
// Without, the decoder reads it straight from the 21 MB capture, mostly from RAM.
void BM_DecodeAndSerialise(benchmark::State& state, const std::string& name, bool received) {
  const Capture& c = capture(name);
  std::string out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (Bytes frame : c.frames) {
      if (received) {
        if (frame.size() > buffer.size()) buffer.resize(frame.size());
        std::memcpy(buffer.data(), frame.data(), frame.size());
        frame = Bytes(buffer.data(), frame.size());
      }
      auto r = decode_frame(frame, 1700000000000000);
      if (!r) continue;
      for (const Event& e : r->events) {
        out.clear();
        append_event_json(out, e);
        benchmark::DoNotOptimize(out.data());
      }
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report(state, c, allocations);
}

// The decoder benchmarks over `path`, named after `label`.
void register_benchmarks(const std::string& path, const std::string& label) {
  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark(("BM_Decode/" + label).c_str(), BM_Decode, path)->Unit(ms);
  benchmark::RegisterBenchmark(("BM_Serialise/" + label).c_str(), BM_Serialise, path)->Unit(ms);
  benchmark::RegisterBenchmark(("BM_DecodeAndSerialise/" + label).c_str(), BM_DecodeAndSerialise,
                               path, false)
      ->Unit(ms);
  benchmark::RegisterBenchmark(("BM_DecodeAndSerialise/" + label + "_received").c_str(),
                               BM_DecodeAndSerialise, path, true)
      ->Unit(ms);
}

}  // namespace
}  // namespace driftwire

int main(int argc, char** argv) {
  // --capture FILE (or --capture=FILE) is ours; everything else is Google Benchmark's.
  std::string custom;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--capture" && i + 1 < argc) {
      custom = argv[++i];
    } else if (arg.starts_with("--capture=")) {
      custom = std::string(arg.substr(10));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (custom.empty()) {
    driftwire::register_benchmarks(DW_CAPTURE_DIR "/bulk.bin", "bulk");
    driftwire::register_benchmarks(DW_CAPTURE_DIR "/varied.bin", "varied");
  } else {
    driftwire::register_benchmarks(custom, "capture");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
