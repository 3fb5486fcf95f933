// Publishing throughput into NATS: the events of the recorded bulk capture
// (repeated, with fresh seqs, to make a long enough run) go into core NATS
// through the event channel, and into a JetStream file stream through the
// cursor gate with every publish acknowledged; nats-server runs on this
// machine. Prints events/s and CPU per event of this process (the publisher
// and the producer) and of nats-server. Prints figures; asserts nothing.
//   nats_bench [--capture FILE] [--events N] [--only core|jetstream] [--nats-server PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.hpp"
#include "capture_file.hpp"
#include "channel/cursor_gate.hpp"
#include "driftwire/core/decode.hpp"
#include "outputs/nats/nats_publisher.hpp"

namespace {

namespace net = boost::asio;
using namespace driftwire;
using Clock = std::chrono::steady_clock;

struct Frame {
  std::int64_t seq;
  std::vector<PublishedEventPtr> events;
};

// `target` events or a little more: the capture's frames, again and again,
// each repetition with seqs after the last. The JSON is built here, as the
// first subscriber to read an event would.
std::vector<Frame> load_frames(const std::string& path, std::size_t target) {
  auto capture = tools::load_capture(path);
  if (!capture) {
    std::fprintf(stderr, "nats_bench: %s\n", capture.error().c_str());
    return {};
  }
  std::vector<DecodedFrame> decoded;
  for (const CaptureMessage& m : capture->messages) {
    auto frame = decode_frame(m.bytes, 1700000000000000);
    if (frame && frame->seq) decoded.push_back(std::move(*frame));
  }
  std::vector<Frame> frames;
  std::size_t events = 0;
  for (std::int64_t round = 0; events < target && !decoded.empty(); ++round) {
    for (const DecodedFrame& d : decoded) {
      Frame f{*d.seq + round * 100'000'000, {}};
      for (std::uint32_t i = 0; i < d.events.size(); ++i) {
        f.events.push_back(PublishedEvent::make(d.events[i], EventId{f.seq, i}));
      }
      events += f.events.size();
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// User + system time from a /proc/.../stat file.
double cpu_seconds_in(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds_of(pid_t pid) {
  return cpu_seconds_in("/proc/" + std::to_string(pid) + "/stat");
}

// This process's CPU time by thread: the producer (the main thread), the
// publisher's own thread, and the rest (the NATS client's threads).
struct CpuSplit {
  double producer = 0, publisher = 0, client = 0;
};

CpuSplit cpu_split() {
  CpuSplit out;
  const std::string self = std::to_string(::getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = task.path().filename().string();
    std::ifstream comm_in(task.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    const double cpu = cpu_seconds_in((task.path() / "stat").string());
    if (tid == self) {
      out.producer += cpu;
    } else if (comm == "dw-nats") {
      out.publisher += cpu;
    } else {
      out.client += cpu;
    }
  }
  return out;
}

class Server {
 public:
  Server(const std::string& program, std::uint16_t port, const std::filesystem::path& store) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string p = std::to_string(port), sd = store.string();
      std::freopen("/dev/null", "w", stdout);
      std::freopen((store.string() + ".log").c_str(), "w", stderr);
      ::execl(program.c_str(), program.c_str(), "-js", "-a", "127.0.0.1", "-p", p.c_str(), "-sd",
              sd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

NatsPublisherSettings settings_for(std::uint16_t port) {
  NatsPublisherSettings s;
  s.client.servers = *nats::parse_server_list("nats://127.0.0.1:" + std::to_string(port));
  s.client.name = "nats_bench";
  s.subject_prefix = "bench";
  s.stream.name = "BENCH";
  s.retry_min_delay_ms = 50;
  s.retry_max_delay_ms = 200;
  return s;
}

// Runs a publisher task until the object goes.
class Running {
 public:
  explicit Running(net::awaitable<TaskResult> task) {
    net::co_spawn(ioc_, run(std::move(task)), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Running() {
    ioc_.stop();
    thread_.join();
  }

 private:
  static net::awaitable<void> run(net::awaitable<TaskResult> task) {
    if (TaskResult r = co_await std::move(task); !r)
      std::fprintf(stderr, "nats_bench: the publisher ended: %s\n", r.error().message.c_str());
  }

  net::io_context ioc_;
  std::thread thread_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Figures of one run, CPU per event split by thread. Threads that ended
// during the run (none here) would be missing from the split.
void report(const char* what, std::size_t events, double secs, const CpuSplit& before,
            double server_cpu) {
  const CpuSplit after = cpu_split();
  const auto per = [&](double a, double b) { return (a - b) * 1e6 / static_cast<double>(events); };
  std::printf(
      "%-26s %8zu events %7.3f s %9.0f events/s | us/event: publisher %5.2f, client threads "
      "%5.2f, producer %5.2f, nats-server %5.2f\n",
      what, events, secs, static_cast<double>(events) / secs,
      per(after.publisher, before.publisher), per(after.client, before.client),
      per(after.producer, before.producer), server_cpu * 1e6 / static_cast<double>(events));
}

std::size_t count_events(const std::vector<Frame>& frames) {
  std::size_t n = 0;
  for (const Frame& f : frames) n += f.events.size();
  return n;
}

void bench_core(const std::vector<Frame>& frames, std::uint16_t port, pid_t server) {
  const std::size_t total = count_events(frames);
  EventSender tx = make_event_channel(total);
  Running publisher(run_nats_publisher(settings_for(port), tx.subscribe()));
  if (!wait_until([] { return metrics::nats_connected().value() == 1; },
                  std::chrono::seconds(10))) {
    std::fprintf(stderr, "nats_bench: no connection to nats-server\n");
    return;
  }
  const std::uint64_t before = metrics::nats_published().value();
  const CpuSplit cpu0 = cpu_split();
  const double server0 = cpu_seconds_of(server);
  const auto t0 = Clock::now();
  std::vector<PublishedEventPtr> batch;
  for (const Frame& f : frames) {
    batch.assign(f.events.begin(), f.events.end());
    tx.send_all(batch);
  }
  const bool done = wait_until([&] { return metrics::nats_published().value() - before >= total; },
                               std::chrono::seconds(120));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done) std::fprintf(stderr, "nats_bench: core NATS did not publish everything\n");
  report("core NATS (channel)", total, secs, cpu0, cpu_seconds_of(server) - server0);
  const std::uint64_t lag = metrics::events_dropped(metrics::DropReason::kNatsLag).value();
  if (lag)
    std::printf("  (the publisher lagged: %llu events dropped)\n",
                static_cast<unsigned long long>(lag));
}

void bench_jetstream(const std::vector<Frame>& frames, std::uint16_t port, pid_t server) {
  const std::size_t total = count_events(frames);
  CursorGate gate;
  auto output = std::make_shared<JetStreamOutput>(kJetStreamWindow);
  gate.add(output);
  Running publisher(run_jetstream_publisher(settings_for(port), output));
  if (!wait_until([&] { return gate.has_room(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "nats_bench: JetStream not ready\n");
    return;
  }
  const CpuSplit cpu0 = cpu_split();
  const double server0 = cpu_seconds_of(server);
  const auto t0 = Clock::now();
  // The upstream's part: hand each frame over, waiting while there is no room.
  for (const Frame& f : frames) {
    while (!gate.has_room()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    gate.accept(f.seq, f.events);
  }
  const bool done = wait_until([&] { return output->durable().frame == frames.size(); },
                               std::chrono::seconds(300));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done) std::fprintf(stderr, "nats_bench: JetStream did not acknowledge everything\n");
  report("JetStream (acknowledged)", total, secs, cpu0, cpu_seconds_of(server) - server0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string capture = std::string(DW_CAPTURE_DIR) + "/bulk.bin";
  std::size_t target = 200'000;
  std::string server_program = "/usr/sbin/nats-server";
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--capture")) capture = argv[i + 1];
    if (!std::strcmp(argv[i], "--events")) target = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--nats-server")) server_program = argv[i + 1];
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  const std::vector<Frame> frames = load_frames(capture, target);
  if (frames.empty()) return 1;

  const auto dir =
      std::filesystem::temp_directory_path() / ("nats-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::uint16_t port = free_port();
  {
    Server server(server_program, port, dir / "store");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("nats_bench: %zu events in %zu frames; nats-server on 127.0.0.1:%u, store %s\n",
                count_events(frames), frames.size(), port, (dir / "store").c_str());
    if (only != "jetstream") bench_core(frames, port, server.pid());
    if (only != "core") bench_jetstream(frames, port, server.pid());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
