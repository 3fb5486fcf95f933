// End-to-end bench: driftwire-replay serves a capture over a real WebSocket,
// driftwire-translator decodes it and fans it out, and N subscribers read it
// from the IPC socket. Prints events/s, MB/s, translator CPU per event, its
// peak RSS, and (at a fixed rate) the latency from the relay's send to the
// subscriber's read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "driftwire/core/decode.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct CaptureInfo {
  std::uint64_t bytes = 0;                  // message bytes, without the length prefixes
  std::vector<std::size_t> events_per_msg;  // what the translator emits for each message
  std::size_t events = 0;
};

CaptureInfo inspect(const std::string& path) {
  auto capture = driftwire::tools::load_capture(path);
  if (!capture) {
    std::fprintf(stderr, "e2e_bench: %s\n", capture.error().c_str());
    std::exit(1);
  }
  CaptureInfo info;
  for (const driftwire::CaptureMessage& m : capture->messages) {
    const auto decoded = driftwire::decode_frame(m.bytes, 0);
    const std::size_t k = decoded ? decoded->events.size() : 0;
    info.events_per_msg.push_back(k);
    info.events += k;
    info.bytes += m.bytes.size();
  }
  return info;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid, int sig) {
  ::kill(pid, sig);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int connect_unix(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
  std::exit(1);
}

struct Reader {
  int fd = -1;
  std::size_t want = 0;
  bool record_times = false;
  std::size_t events = 0;
  std::uint64_t bytes = 0;
  std::int64_t first_ns = 0, last_ns = 0;
  std::vector<std::int64_t> times;  // read time of each event, when recorded

  void run(std::chrono::seconds limit) {
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t have = 0;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto deadline = Clock::now() + limit;
    while (events < want && Clock::now() < deadline) {
      const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n == 0) break;
      if (n < 0) continue;
      const std::int64_t t = now_ns();
      if (first_ns == 0) first_ns = t;
      have += static_cast<std::size_t>(n);
      bytes += static_cast<std::uint64_t>(n);
      std::size_t pos = 0;
      while (have - pos >= 4) {
        const std::size_t len =
            buf[pos] | buf[pos + 1] << 8 | buf[pos + 2] << 16 | std::size_t{buf[pos + 3]} << 24;
        if (have - pos < 4 + len) {
          if (4 + len > buf.size()) buf.resize(4 + len);
          break;
        }
        pos += 4 + len;
        ++events;
        if (record_times) times.push_back(t);
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      last_ns = t;
    }
  }
};

struct Run {
  double seconds = 0;
  std::size_t events_min = 0;
  std::uint64_t ipc_bytes = 0;
  double cpu = 0;
  long rss_kib = 0;
  std::vector<std::int64_t> latencies_ns;
};

struct Setup {
  std::string bin;
  std::string capture;
  CaptureInfo info;
};

Run run_once(const Setup& s, int subscribers, double rate) {
  const fs::path dir = fs::temp_directory_path() / ("dw-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = free_port();
  const std::string sock = (dir / "s.sock").string();
  {
    std::ofstream cfg(dir / "config.toml");
    cfg << "[logging]\nlevel = \"warn\"\n[translator]\n"
        << "upstream_url = \"ws://127.0.0.1:" << port << "/xrpc/com.atproto.sync.subscribeRepos\"\n"
        << "cursor_path = \"" << (dir / "cursor").string() << "\"\n"
        << "ipc_socket_path = \"" << sock << "\"\n"
        << "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 10\n"
        << "broadcast_buffer = 65536\n"
        << "[translator.metrics]\nbind = \"127.0.0.1:" << free_port() << "\"\n";
  }
  fs::remove(dir / "cursor");
  const pid_t translator =
      spawn({s.bin + "/driftwire-translator", "--config", (dir / "config.toml").string()},
            (dir / "translator.log").string());
  std::vector<Reader> readers(static_cast<std::size_t>(subscribers));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i].fd = connect_unix(sock);
    readers[i].want = s.info.events;
    readers[i].record_times = rate > 0 && i == 0;
  }
  std::this_thread::sleep_for(100ms);  // the server registers the subscribers
  const double cpu0 = cpu_seconds(translator);
  std::vector<std::string> replay_args = {s.bin + "/driftwire-replay", s.capture, "--listen",
                                          "127.0.0.1:" + std::to_string(port)};
  const std::string send_log = (dir / "send.log").string();
  if (rate > 0) {
    replay_args.insert(replay_args.end(), {"--rate", std::to_string(rate), "--send-log", send_log});
  }
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&r] { r.run(300s); });
  const pid_t replay = spawn(replay_args, (dir / "replay.log").string());
  for (auto& t : threads) t.join();

  Run out;
  out.cpu = cpu_seconds(translator) - cpu0;
  out.rss_kib = peak_rss_kib(translator);
  std::int64_t first = INT64_MAX, last = 0;
  out.events_min = SIZE_MAX;
  for (const auto& r : readers) {
    first = std::min(first, r.first_ns);
    last = std::max(last, r.last_ns);
    out.events_min = std::min(out.events_min, r.events);
    out.ipc_bytes += r.bytes;
  }
  out.seconds = static_cast<double>(last - first) / 1e9;
  stop(translator, SIGINT);
  stop(replay, SIGTERM);

  if (rate > 0) {
    std::map<std::size_t, std::int64_t> sent;  // message index -> send time
    std::ifstream log(send_log);
    std::size_t index;
    std::int64_t t;
    while (log >> index >> t) sent[index] = t;
    const auto& times = readers[0].times;
    std::size_t e = 0;
    for (std::size_t m = 0; m < s.info.events_per_msg.size() && e < times.size(); ++m) {
      if (s.info.events_per_msg[m] == 0) continue;
      if (auto it = sent.find(m); it != sent.end())
        out.latencies_ns.push_back(times[e] - it->second);
      e += s.info.events_per_msg[m];
    }
  }
  fs::remove_all(dir);
  return out;
}

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)));
  return static_cast<double>(v[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  s.bin = DW_BIN_DIR;
  s.capture = DW_CAPTURE_DIR "/bulk.bin";
  double rate = 2000;
  std::vector<int> fanouts = {1, 10};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--capture") s.capture = v;
    if (k == "--bin-dir") s.bin = v;
    if (k == "--rate") rate = std::stod(v);
  }
  ::signal(SIGPIPE, SIG_IGN);
  s.info = inspect(s.capture);
  std::printf("capture %s: %zu messages, %zu events, %.1f MB\n", s.capture.c_str(),
              s.info.events_per_msg.size(), s.info.events, static_cast<double>(s.info.bytes) / 1e6);
  std::printf("%-13s %10s %12s %10s %10s %12s %10s\n", "subscribers", "events/s", "upstream MB/s",
              "IPC MB/s", "events", "CPU us/event", "peak RSS");
  for (const int n : fanouts) {
    const Run r = run_once(s, n, 0);
    std::printf("%-13d %10.0f %12.1f %10.1f %10zu %12.2f %7ld KiB\n", n,
                static_cast<double>(r.events_min) / r.seconds,
                static_cast<double>(s.info.bytes) / 1e6 / r.seconds,
                static_cast<double>(r.ipc_bytes) / 1e6 / r.seconds, r.events_min,
                r.cpu * 1e6 / static_cast<double>(r.events_min), r.rss_kib);
  }
  const Run lat = run_once(s, 1, rate);
  std::printf(
      "latency at %.0f msgs/s, relay send -> subscriber read (%zu messages): p50 %.0f us, "
      "p99 %.0f us, max %.0f us\n",
      rate, lat.latencies_ns.size(), percentile(lat.latencies_ns, 0.50),
      percentile(lat.latencies_ns, 0.99), percentile(lat.latencies_ns, 1.0));
  return 0;
}
