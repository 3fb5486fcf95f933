// The relay's thread, alone: every message of a capture through the frame
// handler into the channel, as the upstream does it, with one receiver that
// never reads (so every event is built and held). Prints the CPU and the heap
// allocations per event, and what the channel's byte budget counts for the
// events against their JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "capture_file.hpp"
#include "channel/event_channel.hpp"
#include "upstream/frame_handler.hpp"

namespace {

// Heap allocations of the whole process, counted while `counting` is set.
std::size_t allocations = 0;
bool counting = false;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace driftwire {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int run(int argc, char** argv) {
  std::string path = DW_CAPTURE_DIR "/bulk.bin";
  int rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--capture") {
      path = argv[i + 1];
    } else if (k == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: frame_handler_bench [--capture FILE] [--rounds N]\n");
      return 2;
    }
  }
  auto capture = tools::load_capture(path);
  if (!capture) {
    std::fprintf(stderr, "frame_handler_bench: %s\n", capture.error().c_str());
    return 1;
  }
  // Room for one round's events, so that none is evicted while counted.
  EventSender sender = make_event_channel(std::size_t{1} << 15, std::size_t{1} << 34);
  EventReceiver held = sender.subscribe();
  CursorGate gate;
  const WantedCollections wanted;
  std::vector<PublishedEventPtr> kept;
  kept.reserve(256);

  std::size_t events = 0, json_bytes = 0, held_bytes = 0, allocs = 0;
  double cpu = 0;
  for (int round = 0; round < rounds; ++round) {
    // Drop the previous round's events outside the measurement.
    for (Received r = held.try_recv(); r.kind == Received::Kind::kEvent; r = held.try_recv()) {
    }
    const double start = thread_cpu_seconds();
    allocations = 0;
    counting = true;
    for (const CaptureMessage& m : capture->messages) {
      handle_binary_message(m.bytes, 1700000000000000, wanted, {gate, kept, true});
      sender.send_all(kept);
    }
    counting = false;
    cpu += thread_cpu_seconds() - start;
    if (round == 0) continue;  // the first round grows the scratch buffers
    allocs += allocations;
    for (Received r = held.try_recv(); r.kind == Received::Kind::kEvent; r = held.try_recv()) {
      ++events;
      json_bytes += r.event->json().size();
      held_bytes += r.event->held_bytes();
    }
  }
  if (events == 0) {
    std::fprintf(stderr, "frame_handler_bench: no events\n");
    return 1;
  }
  const double per_round = double(events) / (rounds - 1);
  std::printf("frame handler, %s: %.0f events per round, %d rounds\n", path.c_str(), per_round,
              rounds);
  std::printf("  CPU per event: %.2f us (%.0f events/s on one core)\n",
              1e6 * cpu / (per_round * rounds), per_round * rounds / cpu);
  std::printf("  heap allocations per event: %.2f\n", double(allocs) / double(events));
  std::printf("  held bytes / JSON bytes: %.3f (mean JSON %.0f bytes, event %zu bytes)\n",
              double(held_bytes) / double(json_bytes), double(json_bytes) / double(events),
              sizeof(PublishedEvent));
  return 0;
}

}  // namespace
}  // namespace driftwire

int main(int argc, char** argv) { return driftwire::run(argc, argv); }
