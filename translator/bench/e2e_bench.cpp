// End-to-end bench: a relay stand-in serves the bulk capture, looped, as a
// pre-built stream of WebSocket frames (ws:// or wss://); the real
// driftwire-translator decodes it and fans it out; 0, 1 or 10 subscriber
// processes read the IPC socket and only count. For each setting it prints the
// events/s through the translator and delivered to each subscriber, the
// translator's CPU time per event, the events lost to lag, its peak RSS, and
// the load average; then the latency from the relay's send to the subscriber's
// read at a fixed rate. Prints figures, asserts nothing.
//
// With --all-outputs it runs one setting instead, every output on: two Unix-socket
// and three WebSocket subscribers, the event log and JetStream (a real
// nats-server it starts); it prints the translator's CPU time per event and the
// events lost anywhere (lag, and what a subscriber, the log or the stream lacks
// once the relay stops). Meant with a network-like --rate, e.g. 2000.
//
//   e2e_bench [--capture FILE] [--bin-dir DIR] [--seconds S] [--subscribers 0,1,10]
//             [--schemes ws,wss] [--rate MSGS_PER_S] [--latency-rate MSGS_PER_S]
//             [--broadcast-buffer N] [--all-outputs] [--verify off|tree|full]
//             [--dids FILE]
// --rate paces the throughput runs (default: as fast as the translator reads).
// --verify runs the translator with [translator.verify] in that mode; in full
// mode a DID directory stand-in in the bench serves the documents of --dids
// (default: verify-bulk.dids.json beside the captures), fetched once per
// account, so that the figures are those of a warm key cache.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.hpp"
#include "driftwire/core/decode.hpp"
#include "relay_standin.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using driftwire::bench::monotonic_ns;
using driftwire::bench::RelayStandIn;
using namespace std::chrono_literals;

// Sizes the fixed arrays in Shared. main rejects a larger --subscribers value, because a
// subscriber's number is used there as an index without a further check.
constexpr std::size_t kMaxSubscribers = 64;
constexpr const char* kPath = "/xrpc/com.atproto.sync.subscribeRepos";

struct Capture {
  driftwire::tools::CaptureFile file;
  std::vector<std::span<const std::uint8_t>> messages;
  // Parallel to messages: latency_run walks both to find which event is a message's first. With
  // counts 2, 0, 1, message 0 begins at event 0, message 1 has none and message 2 begins at event
  // 2.
  std::vector<std::size_t> events_per_message;  // what the translator emits for each
  std::size_t events = 0;
  std::uint64_t bytes = 0;
};

// Ends the process when the file cannot be loaded, so callers need no error path.
Capture load_capture(const std::string& path) {
  auto file = driftwire::tools::load_capture(path);
  if (!file) {
    std::fprintf(stderr, "e2e_bench: %s\n", file.error().c_str());
    std::exit(1);
  }
  // The file moves into the result before the spans are taken, so that they refer to the messages
  // the result holds and not to the emptied local.
  Capture c{std::move(*file), {}, {}, 0, 0};
  for (const driftwire::CaptureMessage& m : c.file.messages) {
    const auto decoded = driftwire::decode_frame(m.bytes, 0);
    c.messages.push_back(m.bytes);
    // A frame that does not decode still gets an entry, of zero, which keeps the two vectors in
    // step.
    c.events_per_message.push_back(decoded ? decoded->events.size() : 0);
    c.events += c.events_per_message.back();
    c.bytes += m.bytes.size();
  }
  return c;
}

// Counters the subscriber processes write and the bench reads.
struct Shared {
  // One slot per subscriber, written by that subscriber's process alone. The counts carry over
  // from run to run, so each run function sets them to zero before it forks.
  std::atomic<std::uint64_t> events[kMaxSubscribers];
  std::atomic<std::uint64_t> bytes[kMaxSubscribers];
  // Number of elements in times. Past it a subscriber goes on counting events but stops recording
  // their times.
  std::size_t time_capacity;
  std::int64_t times[];  // subscriber 0's read time of each event, when recorded
};

// Must run before the subscribers are forked: a shared anonymous mapping has no name, so a child
// reaches it by inheritance alone. It lasts until the bench exits and serves one run after
// another.
Shared* map_shared(std::size_t time_capacity) {
  // The trailing array is not part of sizeof(Shared), so its room is added by hand: a capacity of
  // 1,000 adds 8,000 bytes.
  const std::size_t size = sizeof(Shared) + time_capacity * sizeof(std::int64_t);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  auto* s = new (p) Shared;
  s->time_capacity = time_capacity;
  return s;
}

// Retries for about ten seconds, 1,000 tries 10 ms apart, since the translator was only just
// spawned and may not have created its socket yet. Returns -1 when the tries run out; otherwise
// the caller owns the descriptor.
int connect_unix(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    // A new socket for each try, as the state of one whose connect failed is not something to rely
    // on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves the last zero of the cleared struct in
    // place as terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A subscriber process: reads frames and counts them until the socket closes.
[[noreturn]] void subscriber_main(const std::string& path, Shared* shared, std::size_t index,
                                  bool record_times) {
  const int fd = connect_unix(path);
  // The child leaves with _exit here and below: exit would flush a copy of the parent's buffered
  // output and run the parent's exit handlers.
  if (fd < 0) ::_exit(1);
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t have = 0;
  std::uint64_t events = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) ::_exit(0);
    // Taken once per read, right after it returns, so events that arrive in one read share a time
    // and the parsing below is not counted as latency.
    const std::int64_t now = record_times ? monotonic_ns() : 0;
    have += static_cast<std::size_t>(n);
    shared->bytes[index].fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    std::size_t pos = 0;
    while (have - pos >= 4) {
      // The length prefix is four bytes, lowest first: 2c 01 00 00 is 0x2c + 1 * 256 = 300. The
      // top byte is widened before its shift, as shifting it as an int could reach the sign bit.
      const std::size_t len =
          buf[pos] | buf[pos + 1] << 8 | buf[pos + 2] << 16 | std::size_t{buf[pos + 3]} << 24;
      if (have - pos - 4 < len) {
        // Makes room for a frame larger than the buffer. Without this the buffer would fill, recv
        // would be asked for zero bytes and return 0, and the loop would take that for a closed
        // socket.
        if (4 + len > buf.size()) buf.resize(4 + len);
        break;
      }
      pos += 4 + len;
      if (record_times && events < shared->time_capacity) shared->times[events] = now;
      ++events;
    }
    // A plain store of the local total is enough, because no other process writes this slot during
    // the run. Publishing once per read keeps the shared cache line quiet.
    shared->events[index].store(events, std::memory_order_relaxed);
    // Moves the unfinished frame to the front, where the next read appends to it. With 700 bytes
    // held and frames of 4 + 300, two are counted, pos is 608 and 92 bytes move; source and target
    // may overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
}

// A WebSocket subscriber process: completes the upgrade on `port`, then
// counts text messages until the connection ends, answering pings.
[[noreturn]] void ws_subscriber_main(int port, Shared* shared, std::size_t index) {
  int fd = -1;
  // The same ten seconds of patience as connect_unix; fd stays -1 until a connect succeeds, which
  // also ends the loop.
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  if (fd < 0) ::_exit(1);
  const std::string request =
      "GET /subscribe HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(1);
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t have = 0;
  bool upgraded = false;
  std::uint64_t events = 0;
  for (;;) {
    // Keeps at least 64 KiB free before a read. A frame longer than the buffer stays in it
    // unparsed, so doubling continues until the frame fits, and recv is not called with zero room.
    if (buf.size() - have < 65536) buf.resize(buf.size() * 2);
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) ::_exit(0);
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    if (!upgraded) {
      const std::string_view head(reinterpret_cast<const char*>(buf.data()), have);
      const std::size_t end = head.find("\r\n\r\n");
      // The response head may come in pieces. Nothing is consumed here, so the next read appends
      // to what is held and the search starts again.
      if (end == std::string_view::npos) continue;
      if (!head.starts_with("HTTP/1.1 101")) ::_exit(1);
      upgraded = true;
      // The same read may already hold frames after the head, so parsing goes on from there
      // instead of waiting for more data.
      pos = end + 4;
    }
    for (;;) {  // server frames: unmasked
      if (have - pos < 2) break;
      const std::uint8_t opcode = buf[pos] & 0x0f;
      // Seven bits hold a length up to 125; 126 and 127 announce that two or eight bytes follow,
      // highest first. So 126 with 01 2c means 1 * 256 + 44 = 300, and the payload begins at byte
      // 4.
      std::uint64_t len = buf[pos + 1] & 0x7f;
      std::size_t header = 2;
      if (len == 126) {
        if (have - pos < 4) break;
        len = std::uint64_t{buf[pos + 2]} << 8 | buf[pos + 3];
        header = 4;
      } else if (len == 127) {
        if (have - pos < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = len << 8 | buf[pos + 2 + static_cast<std::size_t>(k)];
        header = 10;
      }
      // pos still points at the frame's first byte, so a frame that is not complete is read again
      // from its header after the next recv.
      if (have - pos < header + len) break;
      // Continuation frames have opcode 0 and are passed over, so a message split into fragments
      // counts once, by its first frame.
      if (opcode == 0x1) {
        ++events;
      } else if (opcode == 0x9 && len <= 125) {  // a ping: a masked pong with its data
        // The protocol requires frames from a client to be masked, which the 0x80 bit announces.
        // The array fits the largest pong: two header bytes, a four-byte mask and the 125 bytes a
        // control frame may carry.
        std::uint8_t pong[2 + 4 + 125] = {0x8a, static_cast<std::uint8_t>(0x80 | len), 0, 0, 0, 0};
        std::memcpy(pong + 6, buf.data() + pos + header, len);
        (void)::send(fd, pong, 6 + len, MSG_NOSIGNAL);
      }
      pos += header + static_cast<std::size_t>(len);
    }
    shared->events[index].store(events, std::memory_order_relaxed);
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
}

// A nats-server with JetStream on `port`, its store in `dir`; the pid.
pid_t start_nats_server(int port, const fs::path& dir) {
  // These strings must stay alive until the spawn returns, since argv holds pointers into them.
  const std::string port_text = std::to_string(port), store = (dir / "nats").string();
  const char* argv[] = {"nats-server",     "-js", "-a",          "127.0.0.1", "-p",
                        port_text.c_str(), "-sd", store.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the server's stderr to a file in the run's directory, which keeps its log lines out of
  // the bench's own output.
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "nats.log").c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  // The p variant looks the program up in PATH. The posix_spawn calls return the error number
  // itself, so it is err and not errno that goes into the message.
  const int err =
      posix_spawnp(&pid, "nats-server", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    std::fprintf(stderr, "e2e_bench: cannot start nats-server: %s\n", std::strerror(err));
    std::exit(1);
  }
  return pid;
}

// Probes by connecting and closing at once, without speaking the protocol. Stack polls it because
// a spawned server takes a while to listen.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Binds to port 0, for which the kernel picks an unused port, reads the choice back and closes the
// socket so that the process to be started can bind it.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The body of GET `path` on 127.0.0.1:`port`; empty when that fails.
std::string http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Asks the server to close after its answer, which lets the loop below read until end of
    // stream without interpreting a length.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// The sum of every sample of the metric family `name` whose labels contain `label`.
std::uint64_t metric_sum(const std::string& text, const std::string& name,
                         const std::string& label = "") {
  // Adds up the samples of one scrape: two lines that match, ending in 3 and 4, give 7. An empty
  // label is found in any line and so filters nothing, and a text without a match, such as an
  // empty one, gives 0.
  std::uint64_t sum = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The name is compared as a prefix, which skips the HELP and TYPE lines, as those start with
    // '#', and also takes in a longer name that begins the same way.
    if (line.rfind(name, 0) != 0 || line.find(label) == std::string::npos) continue;
    const std::size_t sp = line.rfind(' ');
    // The value is what follows the last space. Parsing stops at the first character that is not a
    // digit, so a fraction would be cut off.
    if (sp != std::string::npos) sum += std::strtoull(line.c_str() + sp + 1, nullptr, 10);
  }
  return sum;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last ')'. Two characters on, the next word is field
  // 3, which is why the loop begins at 3.
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the kernel's high-water mark of resident memory, so a peak between two readings is not
// missed. Returns -1 when the status text has no such line.
long peak_rss_kib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The first number in the file, the average over one minute. It is printed so that a figure taken
// on a busy machine can be recognised.
double load_average() {
  double one = 0;
  std::istringstream(read_file("/proc/loadavg")) >> one;
  return one;
}

// Advances one character after each match, so overlapping matches would count too; the log phrases
// it is used for do not overlap themselves.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Polls pred every 5 ms and calls it at least once. The limit is checked between calls, so a slow
// pred can overrun it. Callers rely on what pred does besides answering: stop reaps the child in
// it, and all_outputs_run keeps its last snapshot.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The defaults apply to options that are not given. The two DW_ macros must be string literals, as
// the compiler joins them with the file names that follow.
struct Options {
  std::string capture = DW_CAPTURE_DIR "/bulk.bin";
  std::string bin = DW_BIN_DIR;
  double seconds = 10;
  std::vector<int> subscribers = {0, 1, 10};
  std::vector<std::string> schemes = {"ws", "wss"};
  // Zero means unpaced. A latency_rate of zero or less leaves the latency runs out.
  double rate = 0;
  double latency_rate = 2000;
  // Left empty, the key is not written to the config at all, so the translator keeps its own
  // default.
  std::optional<std::uint64_t> broadcast_buffer;
  bool all_outputs = false;
  std::string verify = "off";
  std::string dids = DW_CAPTURE_DIR "/verify-bulk.dids.json";
  int directory_port = 0;  // of the DID directory stand-in, in full mode
};

// A PLC directory stand-in: GET /<did> answers the DID's document, one
// connection at a time, on a thread that lives as long as the bench.
int start_directory(const std::string& dids_path) {
  std::ifstream in(dids_path);
  std::stringstream text;
  text << in.rdbuf();
  // Shared with the detached thread, which goes on using the map after this function has returned.
  // The documents are turned into text once, here, and not per request.
  auto docs = std::make_shared<std::map<std::string, std::string>>();
  const boost::json::value all = boost::json::parse(text.str());
  for (const auto& [did, doc] : all.as_object())
    docs->emplace(std::string(did), boost::json::serialize(doc));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The socket is listening before the port is returned, so a client that connects before the
  // thread reaches accept waits in the queue and is not refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("directory stand-in");
    std::exit(1);
  }
  std::thread([fd, docs] {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // In "GET /did:plc:x HTTP/1.1" the match is at 3, so the DID starts at 5 and runs to the
      // next space.
      const std::size_t start = request.find(" /") + 2;
      const std::string did = request.substr(start, request.find(' ', start) - start);
      const auto found = docs->find(did);
      const std::string body = found != docs->end() ? found->second : "";
      const std::string answer = std::string("HTTP/1.1 ") +
                                 (found != docs->end() ? "200 OK" : "404 Not Found") +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      // One write may take part of the answer, so the rest is sent from where it stopped. A client
      // that has gone makes write fail instead of killing the bench, because main ignores SIGPIPE
      // before this thread starts.
      for (std::size_t at = 0; at < answer.size();) {
        const ssize_t n = ::write(c, answer.data() + at, answer.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// One reading of running totals. A single Snapshot says little about speed: rates come from
// subtracting two and dividing by the difference of their ns.
struct Snapshot {
  std::int64_t ns = 0;
  double cpu = 0;
  std::uint64_t emitted = 0;
  std::uint64_t lagged = 0;
  std::uint64_t relay_bytes = 0;
  std::uint64_t stored = 0;        // in the event log
  std::uint64_t acknowledged = 0;  // by JetStream
  // Unix-socket subscribers first, then WebSocket ones, in the order of their slots in Shared.
  std::vector<std::uint64_t> delivered;
};

// ok starts false, so a run that returns early is reported as failed without further marking. Only
// latency_run fills latencies_ns and only all_outputs_run fills drained.
struct RunResult {
  Snapshot first, last;
  long rss_kib = 0;
  double load = 0;
  bool ok = false;
  std::vector<std::int64_t> latencies_ns;
  Snapshot drained;  // with every output on: once the relay stopped and the outputs caught up
};

// One translator with `subscribers` IPC readers behind one relay stand-in;
// with every output on, also `ws_subscribers` WebSocket readers, the event log
// and JetStream.
class Stack {
 public:
  Stack(const Options& o, const Capture& cap, const std::string& scheme, int subscribers,
        int ws_subscribers = 0)
      : dir_(fs::temp_directory_path() / ("dw-e2e-bench-" + std::to_string(::getpid()))),
        subscribers_(subscribers),
        ws_subscribers_(ws_subscribers),
        all_outputs_(o.all_outputs) {
    // The name holds the bench's pid, so two benches running at once do not share files. Runs
    // within one bench reuse the name, which works because the destructor of the previous Stack
    // removes the directory.
    fs::create_directories(dir_);
    // The NATS server must accept connections before the translator is spawned with its address in
    // the config.
    if (all_outputs_) {
      nats_port_ = free_port();
      nats_ = start_nats_server(nats_port_, dir_);
      if (!wait_for([&] { return accepts_connections(nats_port_); }, 20s)) {
        std::fprintf(stderr, "nats-server did not start\n");
        std::exit(1);
      }
      ws_port_ = free_port();
    }
    const bool tls = scheme == "wss";
    // With the durable outputs on, a looped capture must not look like a
    // relay sending old frames again: they would skip it.
    relay_ =
        std::make_unique<RelayStandIn>(cap.messages, tls, (dir_ / "ca.pem").string(), all_outputs_);
    metrics_port_ = free_port();
    socket_path_ = (dir_ / "s.sock").string();
    // The relay already exists at this point, as its port goes into upstream_url. The two log
    // targets are raised to info because connect_subscribers counts their lines in the log.
    std::ofstream cfg(dir_ / "config.toml");
    cfg << "[logging]\nlevel = \"warn,driftwire_translator::ipc_server=info"
        << (all_outputs_ ? ",driftwire_translator::websocket_server=info" : "") << "\"\n"
        << "[translator]\nupstream_url = \"" << scheme << "://" << (tls ? "localhost" : "127.0.0.1")
        << ":" << relay_->port() << kPath << "\"\n"
        << "cursor_path = \"" << (dir_ / "cursor").string() << "\"\n"
        << "ipc_socket_path = \"" << socket_path_ << "\"\n"
        << "reconnect_min_delay_ms = 10\nreconnect_max_delay_ms = 10\n";
    if (o.broadcast_buffer) cfg << "broadcast_buffer = " << *o.broadcast_buffer << "\n";
    cfg << "[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port_ << "\"\n";
    if (all_outputs_) {
      cfg << "[translator.websocket]\nbind = \"127.0.0.1:" << ws_port_ << "\"\n"
          << "[translator.event_log]\npath = \"" << (dir_ / "events").string() << "\"\n"
          << "[translator.nats]\nurl = \"nats://127.0.0.1:" << nats_port_ << "\"\n"
          << "jetstream = true\n";
    }
    if (o.verify != "off") {
      cfg << "[translator.verify]\nmode = \"" << o.verify << "\"\n";
      if (o.directory_port != 0)
        cfg << "plc_url = \"http://127.0.0.1:" << o.directory_port << "\"\n";
    }
    // Flushes the text to disk; the translator reads the file as soon as it is spawned below.
    cfg.close();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0) env.emplace_back(*e);
    if (tls) env.push_back("SSL_CERT_FILE=" + (dir_ / "ca.pem").string());
    translator_ = spawn({o.bin + "/driftwire-translator", "--config", (dir_ / "config.toml")}, env,
                        (dir_ / "translator.log").string());
    std::fprintf(stderr, "translator pid %d (%s, %d subscribers)\n", translator_, scheme.c_str(),
                 subscribers);
  }

  ~Stack() {
    // Works from the source down: the relay stops feeding, the readers are killed as they have
    // nothing to save, the translator gets an interrupt, and NATS goes after its client. The
    // directory is removed last, since these processes have files in it.
    if (relay_) relay_->stop();
    for (pid_t p : readers_) stop(p, SIGKILL);
    if (translator_ > 0) stop(translator_, SIGINT);
    if (nats_ > 0) stop(nats_, SIGTERM);
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the subscriber processes and waits until the translator has them.
  bool connect_subscribers(Shared* shared, bool record_first) {
    for (int i = 0; i < subscribers_; ++i) {
      const pid_t pid = ::fork();
      // The child does not come back from this call. Only subscriber 0 records times, as there is
      // a single times array.
      if (pid == 0)
        subscriber_main(socket_path_, shared, static_cast<std::size_t>(i), record_first && i == 0);
      readers_.push_back(pid);
    }
    // Waits for the log line that announces the endpoint before forking its readers, so a
    // translator that fails to open it is noticed here.
    if (ws_subscribers_ > 0 &&
        !wait_for([&] { return count_of(log(), "WebSocket endpoint listening") > 0; }, 20s))
      return false;
    for (int i = subscribers_; i < subscribers_ + ws_subscribers_; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) ws_subscriber_main(ws_port_, shared, static_cast<std::size_t>(i));
      readers_.push_back(pid);
    }
    // Goes by the translator's log and not by the readers' connects: a connection can succeed
    // while it still waits in the listen queue, and the relay must not start until the translator
    // serves that subscriber.
    return wait_for(
        [&] {
          const std::string text = log();
          return count_of(text, "IPC subscriber connected") >= std::size_t(subscribers_) &&
                 count_of(text, "WebSocket subscriber connected") >= std::size_t(ws_subscribers_);
        },
        20s);
  }

  RelayStandIn& relay() { return *relay_; }
  pid_t translator() const { return translator_; }
  std::string log() const { return read_file(dir_ / "translator.log"); }

  // The values are read one after another, not at one instant. Delivered counts come after the
  // scrape, so under load they may run slightly ahead of emitted.
  Snapshot snapshot(const Shared& shared) const {
    Snapshot s;
    s.ns = monotonic_ns();
    s.cpu = cpu_seconds(translator_);
    const std::string m = http_get(metrics_port_, "/metrics");
    s.emitted = metric_sum(m, "driftwire_translator_events_emitted_total");
    // Every output's lag: IPC, WebSocket, core NATS.
    s.lagged = metric_sum(m, "driftwire_translator_events_dropped_total", "_lag");
    s.stored = metric_sum(m, "driftwire_translator_event_log_events_stored_total");
    s.acknowledged = metric_sum(m, "driftwire_translator_nats_acknowledged_total");
    s.relay_bytes = relay_->bytes_sent();
    for (int i = 0; i < subscribers_ + ws_subscribers_; ++i)
      s.delivered.push_back(shared.events[i].load());
    return s;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order of the two actions matters: stdout is opened on the file first and then duplicated
    // to stderr, so both end up in the log that log() reads.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // These hold pointers into args and env, which outlive the call. Both lists need the closing
    // null, and the child gets env in place of the bench's environment.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      std::perror(argv[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void stop(pid_t pid, int sig) {
    ::kill(pid, sig);
    // Polls without blocking so that a process that ignores the signal costs five seconds at most
    // before it is killed. Either way the child is reaped and leaves no zombie.
    if (!wait_for([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path dir_;
  int subscribers_;
  int ws_subscribers_;
  bool all_outputs_;
  int ws_port_ = 0;
  int nats_port_ = 0;
  // -1 means not started. The destructor tests for a positive pid first, because kill with -1
  // would signal every process the user may signal.
  pid_t nats_ = -1;
  std::unique_ptr<RelayStandIn> relay_;
  int metrics_port_ = 0;
  std::string socket_path_;
  pid_t translator_ = -1;
  std::vector<pid_t> readers_;
};

// Returns with ok false when a subscriber or the translator does not connect within its time
// limit, after printing the translator's log. The Stack is local, so each return also shuts its
// processes down.
RunResult throughput_run(const Options& o, const Capture& cap, Shared* shared,
                         const std::string& scheme, int subscribers) {
  RunResult r;
  // Cleared before the fork: the block still holds the counts of the previous run.
  for (auto& e : shared->events) e = 0;
  Stack stack(o, cap, scheme, subscribers);
  if (!stack.connect_subscribers(shared, false)) {
    std::fprintf(stderr, "subscribers did not connect:\n%s\n", stack.log().c_str());
    return r;
  }
  stack.relay().start(o.rate, 0, false);
  if (!wait_for([&] { return stack.relay().serving(); }, 20s)) {
    std::fprintf(stderr, "the translator did not connect:\n%s\n", stack.log().c_str());
    return r;
  }
  std::this_thread::sleep_for(1s);  // past start-up and the first allocations
  r.load = load_average();
  r.first = stack.snapshot(*shared);
  // The length of the window is taken from the clock readings in the snapshots, so a sleep that
  // lasts longer does not distort the rates.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  r.last = stack.snapshot(*shared);
  // A peak since the translator started, so it covers start-up and not just the window.
  r.rss_kib = peak_rss_kib(stack.translator());
  r.ok = true;
  return r;
}

// Every output on, the relay paced at --rate: CPU per event over the window,
// then the relay stops and every output gets the time to catch up, so that
// what it still lacks is lost.
RunResult all_outputs_run(const Options& o, const Capture& cap, Shared* shared,
                          const std::string& scheme, int ipc, int ws) {
  RunResult r;
  for (auto& e : shared->events) e = 0;
  Stack stack(o, cap, scheme, ipc, ws);
  if (!stack.connect_subscribers(shared, false)) {
    std::fprintf(stderr, "subscribers did not connect:\n%s\n", stack.log().c_str());
    return r;
  }
  stack.relay().start(o.rate, 0, false);
  if (!wait_for([&] { return stack.relay().serving(); }, 20s)) {
    std::fprintf(stderr, "the translator did not connect:\n%s\n", stack.log().c_str());
    return r;
  }
  std::this_thread::sleep_for(1s);
  r.load = load_average();
  r.first = stack.snapshot(*shared);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  r.last = stack.snapshot(*shared);
  r.rss_kib = peak_rss_kib(stack.translator());
  // With the relay stopped the emitted total settles, which gives the outputs a fixed number to
  // reach.
  stack.relay().stop();
  // Stores its snapshot on each poll, so drained holds the latest state whether the outputs caught
  // up or the 30 s ran out; in the second case the shortfall is what gets reported.
  const auto caught_up = [&] {
    r.drained = stack.snapshot(*shared);
    const std::uint64_t all = r.drained.emitted;
    return r.drained.stored >= all && r.drained.acknowledged >= all &&
           std::all_of(r.drained.delivered.begin(), r.drained.delivered.end(),
                       [&](std::uint64_t d) { return d >= all; });
  };
  wait_for(caught_up, 30s);
  r.ok = true;
  return r;
}

// Speed and CPU come from the window between first and last, while losses come from drained and so
// cover the whole run.
void print_all_outputs(const Options& o, const std::string& scheme, int ipc, int ws,
                       const RunResult& r) {
  if (!r.ok) {
    std::printf("all outputs %s: (failed)\n", scheme.c_str());
    return;
  }
  const double secs = static_cast<double>(r.last.ns - r.first.ns) / 1e9;
  const auto emitted = static_cast<double>(r.last.emitted - r.first.emitted);
  // The smallest count among n subscribers from index from on, per second. The first one sets v,
  // since a minimum begun at 0 would stay 0. With 2 and 3 subscribers, the indexes are 0 to 1 and
  // 2 to 4.
  const auto slowest = [&](int from, int n) {
    double v = 0;
    for (int i = from; i < from + n; ++i) {
      const auto d = static_cast<double>(r.last.delivered[i] - r.first.delivered[i]);
      v = i == from ? d : std::min(v, d);
    }
    return v / secs;
  };
  const std::uint64_t all = r.drained.emitted;
  std::uint64_t short_subs = 0;
  // Compares before subtracting, because the unsigned difference would wrap if a count were ahead.
  // Of 1,000 emitted, counts of 990, 1,000 and 997 give 10 + 0 + 3 = 13.
  for (std::uint64_t d : r.drained.delivered) short_subs += all > d ? all - d : 0;
  const std::uint64_t short_log = all > r.drained.stored ? all - r.drained.stored : 0;
  const std::uint64_t short_js = all > r.drained.acknowledged ? all - r.drained.acknowledged : 0;
  // The lag stands beside the total and is not added to it, as an event dropped for a slow
  // subscriber is already in that one's shortfall. CPU per event, worked: 0.5 s over 20,000 events
  // is 25 us, and over a 10 s window it is 5% of a core.
  std::printf(
      "all outputs %s, relay at %.0f msgs/s, %d unix + %d websocket subscribers, event log, "
      "JetStream:\n"
      "  through %.0f events/s; slowest unix %.0f/s, slowest websocket %.0f/s; "
      "translator CPU %.1f us/event (%.1f%% of a core); peak RSS %.1f MB; load %.1f\n"
      "  lost anywhere: %llu (lag %llu; after the relay stopped, of %llu events: "
      "subscribers lack %llu, the log %llu, JetStream %llu)\n",
      scheme.c_str(), o.rate, ipc, ws, emitted / secs, slowest(0, ipc), slowest(ipc, ws),
      emitted > 0 ? (r.last.cpu - r.first.cpu) * 1e6 / emitted : 0.0,
      (r.last.cpu - r.first.cpu) * 100 / secs, static_cast<double>(r.rss_kib) / 1024.0, r.load,
      static_cast<unsigned long long>(short_subs + short_log + short_js),
      static_cast<unsigned long long>(r.drained.lagged), static_cast<unsigned long long>(all),
      static_cast<unsigned long long>(short_subs), static_cast<unsigned long long>(short_log),
      static_cast<unsigned long long>(short_js));
  std::fflush(stdout);
}

// Sends the capture through once, to one recording subscriber, and pairs send times with read
// times by position.
RunResult latency_run(const Options& o, const Capture& cap, Shared* shared,
                      const std::string& scheme) {
  RunResult r;
  for (auto& e : shared->events) e = 0;
  Stack stack(o, cap, scheme, 1);
  if (!stack.connect_subscribers(shared, true)) return r;
  const std::size_t messages = cap.messages.size();
  stack.relay().start(o.latency_rate, messages, true);
  // The time the messages take at this rate plus 20 s of slack: 6,000 messages at 2,000 a second
  // give 3 + 20 = 23 s. If it runs out, the events that did arrive are still used.
  const auto limit = std::chrono::duration<double>(messages / o.latency_rate + 20);
  wait_for([&] { return shared->events[0].load() >= cap.events; },
           std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  stack.relay().stop();
  r.load = load_average();
  const auto& sent = stack.relay().send_times();
  // Bounds the walk by what was both counted and recorded, so no unwritten slot of times is read.
  const std::size_t got = std::min<std::size_t>(shared->events[0].load(), shared->time_capacity);
  // Index of the current message's first event. Each message gives one sample, from its first
  // event; e then skips the rest, so a message with three events moves it by 3 and one with none
  // yields no sample.
  std::size_t e = 0;
  for (std::size_t m = 0; m < sent.size() && e < got; ++m) {
    if (cap.events_per_message[m] == 0) continue;
    r.latencies_ns.push_back(shared->times[e] - sent[m]);
    e += cap.events_per_message[m];
  }
  r.ok = true;
  return r;
}

// Takes a copy because it sorts. The index is p times the count, rounded down and held to the last
// element: of 200 samples, 0.5 picks index 100, and 1.0 would give 200 and is held to 199, the
// maximum. No samples give 0.
double percentile_us(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;
}

// Empty items are dropped, so "0,,10" gives 0 and 10. Callers name T themselves; a lambda converts
// to the function pointer only when T need not be deduced from it.
template <class T>
std::vector<T> split_list(const std::string& text, T (*parse)(const std::string&)) {
  std::vector<T> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(parse(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Options come in pairs of name and value, hence the step of two.
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--all-outputs") {
      o.all_outputs = true;
      --i;  // takes no value
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "e2e_bench: %s takes a value\n", k.c_str());
      return 2;
    }
    const std::string v = argv[i + 1];
    if (k == "--capture") {
      o.capture = v;
    } else if (k == "--bin-dir") {
      o.bin = v;
    } else if (k == "--seconds") {
      o.seconds = std::stod(v);
    } else if (k == "--subscribers") {
      o.subscribers = split_list<int>(v, [](const std::string& s) { return std::stoi(s); });
    } else if (k == "--schemes") {
      o.schemes = split_list<std::string>(v, [](const std::string& s) { return s; });
    } else if (k == "--rate") {
      o.rate = std::stod(v);
    } else if (k == "--latency-rate") {
      o.latency_rate = std::stod(v);
    } else if (k == "--broadcast-buffer") {
      o.broadcast_buffer = std::stoull(v);
    } else if (k == "--verify") {
      o.verify = v;
    } else if (k == "--dids") {
      o.dids = v;
    } else {
      std::fprintf(stderr, "e2e_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // These numbers become indexes into Shared, so they are checked before anything is started.
  for (int n : o.subscribers) {
    if (n < 0 || n > static_cast<int>(kMaxSubscribers)) {
      std::fprintf(stderr, "e2e_bench: at most %zu subscribers\n", kMaxSubscribers);
      return 2;
    }
  }
  if (o.verify != "off" && o.verify != "tree" && o.verify != "full") {
    std::fprintf(stderr, "e2e_bench: --verify off, tree or full\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // In full mode the directory has to be up before a Stack is built, since its port is written
  // into the translator's config.
  if (o.verify == "full") o.directory_port = start_directory(o.dids);
  const Capture cap = load_capture(o.capture);
  // Room for one pass of the capture, which is what latency_run sends, with a few slots to spare.
  Shared* shared = map_shared(cap.events + 16);
  std::printf("capture %s: %zu messages, %zu events, %.1f MB; %u cores; %.0f s per run%s\n",
              o.capture.c_str(), cap.messages.size(), cap.events,
              static_cast<double>(cap.bytes) / 1e6, std::thread::hardware_concurrency(), o.seconds,
              o.rate > 0 ? "" : ", relay at full speed");
  if (o.rate > 0) std::printf("relay paced at %.0f messages/s\n", o.rate);
  // Replaces the table and the latency runs; --subscribers has no effect here, as the counts are
  // fixed.
  if (o.all_outputs) {
    constexpr int kIpc = 2, kWs = 3;
    for (const std::string& scheme : o.schemes)
      print_all_outputs(o, scheme, kIpc, kWs, all_outputs_run(o, cap, shared, scheme, kIpc, kWs));
    return 0;
  }
  if (o.verify != "off") std::printf("verification: %s\n", o.verify.c_str());
  std::printf("%-6s %5s %12s %12s %9s %11s %9s %9s %6s\n", "scheme", "subs", "through/s",
              "delivered/s", "up MB/s", "CPU us/evt", "lagged", "RSS MB", "load");
  for (const std::string& scheme : o.schemes) {
    for (int n : o.subscribers) {
      const RunResult r = throughput_run(o, cap, shared, scheme, n);
      if (!r.ok) {
        std::printf("%-6s %5d   (failed)\n", scheme.c_str(), n);
        continue;
      }
      const double secs = static_cast<double>(r.last.ns - r.first.ns) / 1e9;
      const auto emitted = static_cast<double>(r.last.emitted - r.first.emitted);
      // The slowest subscriber's count, not the mean, so one that falls behind shows in the table.
      double delivered = 0;
      for (int i = 0; i < n; ++i) {
        const auto d = static_cast<double>(r.last.delivered[i] - r.first.delivered[i]);
        delivered = i == 0 ? d : std::min(delivered, d);
      }
      // A dash stands for the rate when there is no subscriber, where 0 would read as a stall.
      char delivered_text[32] = "-";
      if (n > 0) std::snprintf(delivered_text, sizeof delivered_text, "%.0f", delivered / secs);
      std::printf("%-6s %5d %12.0f %12s %9.1f %11.2f %9llu %9.1f %6.1f\n", scheme.c_str(), n,
                  emitted / secs, delivered_text,
                  static_cast<double>(r.last.relay_bytes - r.first.relay_bytes) / 1e6 / secs,
                  emitted > 0 ? (r.last.cpu - r.first.cpu) * 1e6 / emitted : 0.0,
                  static_cast<unsigned long long>(r.last.lagged - r.first.lagged),
                  static_cast<double>(r.rss_kib) / 1024.0, r.load);
      // Shows the row at once, as a run takes many seconds and stdout is buffered when it goes to
      // a file or pipe.
      std::fflush(stdout);
    }
  }
  // Also keeps a zero rate away from the division in latency_run.
  if (o.latency_rate > 0) {
    for (const std::string& scheme : o.schemes) {
      const RunResult r = latency_run(o, cap, shared, scheme);
      std::printf(
          "latency %s at %.0f msgs/s, relay send -> subscriber read (%zu messages): p50 %.0f us, "
          "p99 %.0f us, max %.0f us (load %.1f)\n",
          scheme.c_str(), o.latency_rate, r.latencies_ns.size(), percentile_us(r.latencies_ns, 0.5),
          percentile_us(r.latencies_ns, 0.99), percentile_us(r.latencies_ns, 1.0), r.load);
      std::fflush(stdout);
    }
  }
  return 0;
}
