// The event log: storing the events of the recorded bulk capture (repeated
// with fresh seqs to make a long run) through the durable output, as the
// upstream does, then replaying what the log holds to one WebSocket
// subscriber over TCP loopback. Prints figures; asserts nothing.
//
// The events carry times 500 us apart (2,000 events/s) and retention runs a
// pass every 2,000 events, as the service's once-a-second pass would at that
// rate. The retention period is the first half of the run: in the first half
// the passes find nothing to delete, in the second every pass deletes what
// fell out of the period. For each half it prints the process's disk writes
// (/proc/self/io write_bytes) per JSON byte stored and the CPU per event of
// the whole process apart from building the events: what retention adds is
// the difference between the halves.
//
// With --rate R the bench instead hands the events over at R events/s in
// real time for --seconds S (10 unless told), one event per frame, as the
// service does at the network's pace, and prints the syncs per second (the process's fsync and
// fdatasync calls) and the disk writes per JSON byte stored. --sync-ms M sets
// the least time between two synced writes (the service's default unless told;
// 0 writes whenever anything is ready, as soon as the last write is done).
//   event_log_bench [--capture FILE] [--sends N]   (N: events stored)
//   event_log_bench --rate R [--seconds S] [--sync-ms M] [--capture FILE]
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "bench_events.hpp"
#include "outputs/event_log/event_log_output.hpp"
#include "outputs/event_log/event_log_reader.hpp"
#include "outputs/event_log/event_log_retention.hpp"
#include "outputs/websocket/websocket_server.hpp"
#include "shell/runtime.hpp"
#include "ws_bench_client.hpp"

// Every sync the storage engine asks for: its library resolves these here
// first, so the bench counts them and passes them on to the kernel.
std::atomic<std::uint64_t> g_syncs{0};
extern "C" int fdatasync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using namespace driftwire;
using namespace driftwire::bench;

constexpr std::int64_t kFirstTimeUs = 1700000000000000;
constexpr std::int64_t kEventSpacingUs = 500;    // 2,000 events/s
constexpr std::uint64_t kEventsPerPass = 2'000;  // one retention pass a second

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

// Bytes this process has caused to be written to storage so far.
std::uint64_t process_write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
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
    auto frame = decode_frame(m.bytes, kFirstTimeUs);
    if (frame && frame->seq) frames.push_back({*frame->seq, std::move(frame->events)});
  }
  return frames;
}

// Applies retention at the time of the newest event handed over, once every
// kEventsPerPass events, on a thread of its own as the service does. A pass
// still running holds the producer back, so that every kEventsPerPass events
// get their pass however long passes take, as at the service's rate.
class RetentionPasses {
 public:
  explicit RetentionPasses(std::shared_ptr<EventLog> log)
      : thread_([this, log = std::move(log)](std::stop_token stop) { run(*log, stop); }) {}

  // Producer: `handed` events handed over so far.
  void handed(std::uint64_t handed) {
    if (handed < next_pass_) return;
    next_pass_ = handed + kEventsPerPass;
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return passed_ == requested_; });
      requested_ = handed;
    }
    wake_.notify_one();
  }
  std::uint64_t passes() const { return passes_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run(EventLog& log, std::stop_token stop) {
    for (;;) {
      std::uint64_t handed = 0;
      {
        std::unique_lock lock(mu_);
        if (!wake_.wait(lock, stop, [&] { return requested_ != passed_; })) return;
        handed = requested_;
      }
      const std::int64_t now = kFirstTimeUs + std::int64_t(handed) * kEventSpacingUs;
      if (!apply_retention(log, now)) failed_ = true;
      ++passes_;
      {
        std::lock_guard lock(mu_);
        passed_ = handed;
      }
      done_.notify_one();
    }
  }

  std::uint64_t next_pass_ = kEventsPerPass;  // producer only
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any done_;
  std::uint64_t requested_ = 0, passed_ = 0;
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

struct PhaseFigures {
  std::uint64_t events = 0, json_bytes = 0, write_bytes = 0;
  double cpu = 0, accept_cpu = 0, seconds = 0;
  std::size_t waits = 0;
  std::uint64_t passes = 0;
};

struct Producer {
  const std::vector<Frame>& frames;
  EventLogOutput& output;
  LogPositions& positions;
  RetentionPasses& retention;
  std::uint64_t stored = 0, frame_number = 0;
  std::int64_t round = 0;
  double build_cpu = 0;  // building events: the producer's work, not counted

  // Stores at least `count` more events, whole rounds of the capture at a
  // time, and waits until they are durable.
  PhaseFigures store(std::uint64_t count) {
    PhaseFigures p;
    const std::uint64_t passes_before = retention.passes();
    const std::uint64_t writes_before = process_write_bytes();
    const double cpu_before = process_cpu_seconds(), build_before = build_cpu;
    const auto start = Clock::now();
    const std::uint64_t target = stored + count;
    for (; stored < target; ++round) {
      const double build_start = thread_cpu_seconds();
      std::vector<std::pair<std::int64_t, std::vector<PublishedEventPtr>>> built;
      std::uint64_t n = stored;
      for (const Frame& f : frames) {
        const std::int64_t seq = f.seq + round * 100'000'000;
        std::vector<PublishedEventPtr> events;
        for (std::uint32_t i = 0; i < f.events.size(); ++i) {
          Event e = f.events[i];
          e.time_us = kFirstTimeUs + std::int64_t(n++) * kEventSpacingUs;
          events.push_back(
              PublishedEvent::make(std::move(e), EventId{seq, i}, positions.next() + i));
        }
        positions.advance(seq, events.size());
        built.emplace_back(seq, std::move(events));
      }
      build_cpu += thread_cpu_seconds() - build_start;
      // The CPU clock is read once per round: reading it around every call
      // would cost about as much as the call.
      const double hand_over_start = thread_cpu_seconds();
      for (auto& [seq, events] : built) {
        while (!output.has_room()) {
          ++p.waits;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        output.accept({.frame = ++frame_number, .seq = seq, .events = events});
        stored += events.size();
        p.events += events.size();
        retention.handed(stored);
      }
      p.accept_cpu += thread_cpu_seconds() - hand_over_start;
      for (const auto& [seq, events] : built)
        for (const auto& e : events) p.json_bytes += e->json().size();
    }
    while (output.durable().frame < frame_number)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.seconds = seconds_since(start);
    p.cpu = process_cpu_seconds() - cpu_before - (build_cpu - build_before);
    p.write_bytes = process_write_bytes() - writes_before;
    p.passes = retention.passes() - passes_before;
    return p;
  }
};

// Hands the capture's events over at `rate` events/s for `seconds`, one
// event per frame as the network mostly sends them, each when it is due, and
// waits until they are durable.
PhaseFigures paced(const std::vector<Frame>& frames, EventLogOutput& output,
                   LogPositions& positions, double rate, double seconds, std::uint64_t& syncs) {
  PhaseFigures p;
  const std::uint64_t target = static_cast<std::uint64_t>(rate * seconds);
  const std::uint64_t syncs_before = g_syncs.load();
  const std::uint64_t writes_before = process_write_bytes();
  const double cpu_before = process_cpu_seconds();
  double build_cpu = 0;
  const auto start = Clock::now();
  std::uint64_t frame_number = 0;
  std::vector<PublishedEventPtr> events(1);
  while (p.events < target) {
    for (const Frame& f : frames) {
      for (std::size_t i = 0; i < f.events.size() && p.events < target; ++i) {
        const double build_start = thread_cpu_seconds();
        const auto seq = static_cast<std::int64_t>(frame_number + 1);
        Event e = f.events[i];
        e.time_us = kFirstTimeUs + std::int64_t(p.events) * kEventSpacingUs;
        events[0] = PublishedEvent::make(e, EventId{seq, 0}, positions.next());
        positions.advance(seq, 1);
        build_cpu += thread_cpu_seconds() - build_start;
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(double(p.events) / rate)));
        while (!output.has_room()) {
          ++p.waits;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        output.accept({.frame = ++frame_number, .seq = seq, .events = events});
        ++p.events;
        p.json_bytes += events[0]->json().size();
      }
    }
  }
  while (output.durable().frame < frame_number)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p.seconds = seconds_since(start);
  p.cpu = process_cpu_seconds() - cpu_before - build_cpu;
  p.write_bytes = process_write_bytes() - writes_before;
  syncs = g_syncs.load() - syncs_before;
  return p;
}

void print_phase(const char* name, const PhaseFigures& p) {
  std::printf("  %s %llu events, %.1f MB of JSON, %llu retention passes, %.0f events/s\n", name,
              static_cast<unsigned long long>(p.events), double(p.json_bytes) / 1e6,
              static_cast<unsigned long long>(p.passes), double(p.events) / p.seconds);
  std::printf("    disk writes: %.2f bytes per JSON byte stored\n",
              double(p.write_bytes) / double(p.json_bytes));
  std::printf("    CPU: %.2f us/event, the whole process (upstream thread %.2f)\n",
              p.cpu * 1e6 / double(p.events), p.accept_cpu * 1e6 / double(p.events));
}

net::awaitable<void> serve(WebSocketServerOptions settings, EventSender sender,
                           std::shared_ptr<EventLogReader> reader) {
  TaskResult r = co_await run_websocket_server(std::move(settings), std::move(sender), reader);
  if (!r) std::fprintf(stderr, "event_log_bench: server ended: %s\n", r.error().message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 0, paced_seconds = 10;
  auto sync_interval = EventLogOutput::kSyncInterval;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (i + 1 < argc && k == "--rate") {
      rate = std::stod(argv[++i]);
    } else if (i + 1 < argc && k == "--seconds") {
      paced_seconds = std::stod(argv[++i]);
    } else if (i + 1 < argc && k == "--sync-ms") {
      sync_interval = std::chrono::duration_cast<EventLogOutput::Clock::duration>(
          std::chrono::duration<double, std::milli>(std::stod(argv[++i])));
    } else {
      rest.push_back(argv[i]);
    }
  }
  const BenchInput in =
      load_bench_input(static_cast<int>(rest.size()), rest.data(), "event_log_bench", 1'000'000);
  const std::vector<Frame> frames = load_frames(in.capture);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dw-event-log-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  // The events are stored in whole rounds of the capture: the retention
  // period covers the rounds of the first half exactly.
  std::uint64_t round_events = 0;
  for (const Frame& f : frames) round_events += f.events.size();
  if (round_events == 0) {
    std::fprintf(stderr, "event_log_bench: no events in %s\n", in.capture.c_str());
    return 1;
  }
  const std::uint64_t half = (in.sends / 2 + round_events - 1) / round_events * round_events;
  EventLogSettings settings{.path = dir};
  settings.retention = std::chrono::microseconds(std::int64_t(half) * kEventSpacingUs);
  auto opened = EventLog::open(settings);
  if (!opened) {
    std::fprintf(stderr, "event_log_bench: %s: %s\n", opened.error().message.c_str(),
                 opened.error().causes.at(0).c_str());
    return 1;
  }
  std::shared_ptr<EventLog> log = std::move(opened).value();
  auto positions =
      std::make_shared<LogPositions>(log->last_seq_at_open(), log->next_position_at_open());
  auto output = std::make_shared<EventLogOutput>(log, 8192, sync_interval);
  LoopThreads writer("dw-event-log", 1);
  output->start(writer.executor());

  if (rate > 0) {
    std::uint64_t syncs = 0;
    const PhaseFigures p = paced(frames, *output, *positions, rate, paced_seconds, syncs);
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf(
        "\nstoring through the durable output at %.0f events/s for %.0f s, at most one synced"
        " write every %.1f ms (load average %.2f):\n",
        rate, paced_seconds, std::chrono::duration<double, std::milli>(sync_interval).count(),
        load[0]);
    std::printf("  %llu events, %.2f MB of JSON, %.0f events/s\n",
                static_cast<unsigned long long>(p.events), double(p.json_bytes) / 1e6,
                double(p.events) / p.seconds);
    std::printf("  syncs: %.0f per second (%.1f events per sync)\n", double(syncs) / p.seconds,
                double(p.events) / double(std::max<std::uint64_t>(syncs, 1)));
    std::printf("  disk writes: %.2f bytes per JSON byte stored\n",
                double(p.write_bytes) / double(p.json_bytes));
    std::printf("  CPU: %.1f us/event, the whole process\n", p.cpu * 1e6 / double(p.events));
    writer.stop();
    output.reset();
    log.reset();
    std::filesystem::remove_all(dir);
    return 0;
  }

  std::optional<RetentionPasses> retention(std::in_place, log);
  Producer producer{frames, *output, *positions, *retention};
  std::printf(
      "\nstoring through the durable output (window 8192, synced batches), events 500 us"
      " apart,\nretention %.0f s with a pass every %llu events, max_bytes %.0f GB:\n",
      double(settings.retention.count()) / 1e6, static_cast<unsigned long long>(kEventsPerPass),
      double(settings.max_bytes) / 1e9);
  const PhaseFigures filling = producer.store(half);
  print_phase("filling (retention deletes nothing):", filling);
  const PhaseFigures deleting = producer.store(std::max(in.sends, half + 1) - half);
  print_phase("retention deleting (the age rule):", deleting);
  const bool failed = retention->failed();
  retention.reset();
  const double before = double(filling.write_bytes) / double(filling.json_bytes);
  const double during = double(deleting.write_bytes) / double(deleting.json_bytes);
  std::printf(
      "  retention adds %.2f bytes written per JSON byte stored and %+.1f%% CPU per"
      " event%s\n",
      during - before,
      100.0 * (deleting.cpu / double(deleting.events)) / (filling.cpu / double(filling.events)) -
          100.0,
      failed ? " (some passes failed)" : "");
  const event_log::Position oldest = log->oldest().value_or(0), newest = log->newest().value_or(0);
  const std::uint64_t held = oldest ? newest - oldest + 1 : 0;
  std::printf(
      "  held: %llu events; on disk %.1f MB (write-ahead log included), %.1f MB in data"
      " files\n",
      static_cast<unsigned long long>(held), double(directory_bytes(dir)) / 1e6,
      double(log->live_bytes()) / 1e6);

  // Replay of what the log holds to one subscriber.
  LoopThreads blocking("dw-blocking", 1);
  auto reader = std::make_shared<EventLogReader>(output, positions, blocking.executor());
  const std::uint16_t port = free_port();
  WebSocketServerOptions ws_settings;
  ws_settings.bind = "127.0.0.1:" + std::to_string(port);
  EventSender sender = make_event_channel(1024);
  net::io_context server_ioc;
  net::co_spawn(server_ioc, serve(ws_settings, sender, reader), net::detached);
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
  while (all.load() < held && seconds_since(replay_start) < 300)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double replay_seconds = seconds_since(replay_start);
  server_ioc.stop();
  client_ioc.stop();
  for (auto& t : server_threads) t.join();
  client.join();
  const double held_json = double(deleting.json_bytes) * double(held) / double(deleting.events);
  std::printf("\nreplay from cursor=1 to one WebSocket subscriber (server 2 threads + reader):\n");
  std::printf("  %llu events in %.2f s: %.0f events/s, %.1f MB/s; server threads %.2f us/event\n",
              static_cast<unsigned long long>(all.load()), replay_seconds,
              double(all.load()) / replay_seconds, held_json / 1e6 / replay_seconds,
              server_cpu.load() * 1e6 / double(std::max<std::uint64_t>(held, 1)));
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("  peak RSS of this bench: %ld MB\n", u.ru_maxrss / 1024);

  blocking.stop();
  writer.stop();
  reader.reset();
  output.reset();
  log.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
