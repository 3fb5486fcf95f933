// Decoding and serialising recorded firehose traffic, per core. Frames/s and
// bytes/s count the capture's frames and frame bytes; "allocs/frame" counts heap
// allocations per frame, taken from the replaceable operator new below.
//   build/release/bin/decode_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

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
  std::vector<std::uint8_t> data;
  std::vector<Bytes> frames;
  std::size_t frame_bytes = 0;
};

// Capture format: 4-byte little-endian length, then that many bytes, repeated.
const Capture& capture(const char* name) {
  static std::vector<std::pair<std::string, Capture>> loaded;
  for (const auto& [n, c] : loaded) {
    if (n == name) return c;
  }
  Capture c;
  std::ifstream f(std::string(DW_SHARED_CORPUS_DIR) + "/" + name, std::ios::binary);
  c.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos + 4 <= c.data.size()) {
    const std::size_t n = c.data[pos] | c.data[pos + 1] << 8 | c.data[pos + 2] << 16 |
                          std::size_t{c.data[pos + 3]} << 24;
    pos += 4;
    if (n > c.data.size() - pos) break;
    c.frames.emplace_back(c.data.data() + pos, n);
    c.frame_bytes += n;
    pos += n;
  }
  if (c.frames.empty()) {
    std::fprintf(stderr, "no frames in %s/%s\n", DW_SHARED_CORPUS_DIR, name);
    std::exit(1);
  }
  loaded.emplace_back(name, std::move(c));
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
void BM_Decode(benchmark::State& state, const char* name) {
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
void BM_Serialise(benchmark::State& state, const char* name) {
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
void BM_DecodeAndSerialise(benchmark::State& state, const char* name, bool received) {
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

BENCHMARK_CAPTURE(BM_Decode, bulk, "bulk.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Serialise, bulk, "bulk.bin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAndSerialise, bulk, "bulk.bin", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAndSerialise, bulk_received, "bulk.bin", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAndSerialise, varied_received, "varied.bin", true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace driftwire

BENCHMARK_MAIN();
