// The event log: storing the events of the recorded bulk capture (repeated
// with fresh seqs to make a long run) through the durable output, as the
// upstream does, then replaying the whole log to one WebSocket subscriber
// over TCP loopback. Prints the upstream thread's CPU per event, the writer's
// and the engine's background CPU per event, the size on disk against the
// JSON stored, and replay events/s. Prints figures; asserts nothing.
//   event_log_bench [--capture FILE] [--sends N]   (N: events stored)
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_events.hpp"
#include "event_log_output.hpp"
#include "event_log_reader.hpp"
#include "websocket_server.hpp"
#include "ws_bench_client.hpp"

namespace {

using namespace driftwire;
using namespace driftwire::bench;

struct Frame {
  std::int64_t seq;
  std::vector<Event> events;
};

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

// The capture's frames with events, decoded once.
std::vector<Frame> load_frames(const std::string& path) {
  auto capture = tools::load_capture(path);
  std::vector<Frame> frames;
  if (!capture) return frames;
  for (const CaptureMessage& m : capture->messages) {
    auto frame = decode_frame(m.bytes, 1700000000000000);
    if (frame && frame->seq) frames.push_back({*frame->seq, std::move(frame->events)});
  }
  return frames;
}

net::awaitable<void> serve(WebSocketSettings settings, EventSender sender,
                           std::shared_ptr<EventLogReader> reader) {
  TaskResult r = co_await run_websocket_server(std::move(settings), std::move(sender), reader);
  if (!r) std::fprintf(stderr, "event_log_bench: server ended: %s\n", r.error().message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const BenchInput in = load_bench_input(argc, argv, "event_log_bench", 1'000'000);
  const std::vector<Frame> frames = load_frames(in.capture);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dw-event-log-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  auto opened = EventLog::open({.path = dir});
  if (!opened) {
    std::fprintf(stderr, "event_log_bench: %s: %s\n", opened.error().message.c_str(),
                 opened.error().causes.at(0).c_str());
    return 1;
  }
  std::shared_ptr<EventLog> log = std::move(opened).value();
  auto output = std::make_shared<EventLogOutput>(log, 8192);
  output->start();

  // Storing: each round builds its events (the producer's work, not counted),
  // then hands them over frame by frame, waiting while the window is full.
  std::uint64_t stored = 0, json_bytes = 0, frame_number = 0;
  double accept_cpu = 0, main_cpu = 0;
  std::size_t waits = 0;
  const double process_start = process_cpu_seconds();
  const auto start = Clock::now();
  for (std::int64_t round = 0; stored < in.sends; ++round) {
    const double build_start = thread_cpu_seconds();
    std::vector<std::pair<std::int64_t, std::vector<ProducedEvent>>> built;
    for (const Frame& f : frames) {
      const std::int64_t seq = f.seq + round * 100'000'000;
      std::vector<ProducedEvent> events;
      for (std::uint32_t i = 0; i < f.events.size(); ++i)
        events.push_back(std::make_shared<PublishedEvent>(f.events[i], EventId{seq, i}));
      built.emplace_back(seq, std::move(events));
    }
    main_cpu += thread_cpu_seconds() - build_start;
    // The CPU clock is read once per round: reading it around every call
    // would cost about as much as the call.
    const double hand_over_start = thread_cpu_seconds();
    for (auto& [seq, events] : built) {
      while (!output->has_room()) {
        ++waits;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      output->accept({.frame = ++frame_number, .seq = seq, .events = events});
      stored += events.size();
    }
    accept_cpu += thread_cpu_seconds() - hand_over_start;
    for (const auto& [seq, events] : built)
      for (const auto& e : events) json_bytes += e->json().size();
  }
  while (output->durable().frame < frame_number)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double store_seconds = seconds_since(start);
  const double background_cpu = process_cpu_seconds() - process_start - main_cpu - accept_cpu;
  std::printf("\nstoring %llu events (%.1f MB of JSON), window 8192, synced batches:\n",
              static_cast<unsigned long long>(stored), double(json_bytes) / 1e6);
  std::printf("  upstream thread (has_room + accept): %8.3f us/event\n",
              accept_cpu * 1e6 / double(stored));
  std::printf("  writer + engine threads:  %8.3f us/event (CPU, all background threads)\n",
              background_cpu * 1e6 / double(stored));
  std::printf("  wall: %.0f events/s stored; the producer waited for room %zu times\n",
              double(stored) / store_seconds, waits);
  std::printf("  on disk: %.1f MB (write-ahead log included), %.1f MB in data files\n",
              double(directory_bytes(dir)) / 1e6, double(log->live_bytes()) / 1e6);

  // Replay of the whole log to one subscriber.
  auto reader = std::make_shared<EventLogReader>(output);
  const std::uint16_t port = free_port();
  WebSocketSettings settings;
  settings.bind = "127.0.0.1:" + std::to_string(port);
  EventSender sender = make_event_channel(1024);
  net::io_context server_ioc;
  net::co_spawn(server_ioc, serve(settings, sender, reader), net::detached);
  std::vector<std::thread> server_threads;
  std::atomic<double> server_cpu{0};
  for (int i = 0; i < 2; ++i)
    server_threads.emplace_back([&] {
      server_ioc.run();
      double now = thread_cpu_seconds(), seen = server_cpu.load();
      while (!server_cpu.compare_exchange_weak(seen, seen + now)) {
      }
    });
  net::io_context client_ioc;
  std::atomic<std::uint64_t> mine{0}, all{0};
  auto [sock, early] = connect_subscriber(client_ioc, port, "/subscribe?cursor=1");
  const auto replay_start = Clock::now();
  net::co_spawn(client_ioc, count_messages(std::move(sock), std::move(early), mine, all),
                net::detached);
  std::thread client([&] { client_ioc.run(); });
  while (all.load() < stored && seconds_since(replay_start) < 300)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double replay_seconds = seconds_since(replay_start);
  server_ioc.stop();
  client_ioc.stop();
  for (auto& t : server_threads) t.join();
  client.join();
  std::printf("\nreplay from cursor=1 to one WebSocket subscriber (server 2 threads + reader):\n");
  std::printf("  %llu events in %.2f s: %.0f events/s, %.1f MB/s; server threads %.2f us/event\n",
              static_cast<unsigned long long>(all.load()), replay_seconds,
              double(all.load()) / replay_seconds, double(json_bytes) / 1e6 / replay_seconds,
              server_cpu.load() * 1e6 / double(stored));
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("  peak RSS of this bench: %ld MB\n", u.ru_maxrss / 1024);

  reader.reset();
  output.reset();
  log.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
