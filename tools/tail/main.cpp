// driftwire-tail: connects to driftwire-translator's IPC socket (or its
// WebSocket endpoint, or follows a NATS subject it publishes to) and prints
// each event's JSON on its own line, optionally filtered by kind and
// collection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driftwire/version.hpp"
#include "driftwire/wire/ipc_frame.hpp"
#include "event_filter.hpp"
#include "event_printer.hpp"
#include "nats_source.hpp"
#include "os_error.hpp"
#include "websocket_source.hpp"

namespace {

constexpr const char* kDefaultSocket = "run/driftwire.sock";

// Returns a connected descriptor that the caller owns, or -1 with errno set, which main turns into
// its message.
int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating NUL, which the zeroed `addr` supplies. On Linux, where
  // sun_path holds 108 bytes, the longest path accepted is 107.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Counts the bytes before sun_path, the path and its NUL. For the default path of 18 characters
  // on Linux that is 2 + 18 + 1 = 21.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // close() may overwrite errno, so connect's error is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output shows up as a failed write, and ends us quietly.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Prints the events of a running driftwire-translator, one JSON object per line.",
               "driftwire-tail"};
  std::string socket_path = kDefaultSocket;
  driftwire::tail::EventFilter filter;
  std::uint64_t count = 0;
  std::string url;
  CLI::Option* socket_option =
      app.add_option("--socket", socket_path, "The service's IPC socket (ipc_socket_path)")
          ->capture_default_str();
  CLI::Option* url_option =
      app.add_option("--url", url,
                     "Read from the service's WebSocket endpoint instead, e.g. "
                     "ws://127.0.0.1:6008/subscribe?wantedCollections=app.bsky.feed.post")
          ->excludes(socket_option)
          ->type_name("URL");
  app.add_option("--collection", filter.collections,
                 "Keep only commits of this collection (NSID; 'prefix.*' for a group); "
                 "identity and account events are not affected")
      ->type_name("NSID");
  app.add_option("--kind", filter.kinds, "Keep only events of this kind")
      ->check(CLI::IsMember({"commit", "identity", "account"}))
      ->type_name("KIND");
  app.add_option("--count", count, "Stop after printing N events (0: never)")->type_name("N");
  std::string nats_url;
  // `>` matches one or more trailing tokens: driftwire.a and driftwire.a.b are followed, plain
  // driftwire is not.
  std::string nats_subject = "driftwire.>";
  app.add_option("--nats", nats_url,
                 "Follow NATS instead of the socket: nats://HOST:PORT or tls://HOST:PORT, "
                 "comma-separated for several; secrets from DRIFTWIRE_NATS_TOKEN, or "
                 "DRIFTWIRE_NATS_USER and DRIFTWIRE_NATS_PASSWORD")
      ->type_name("URL")
      ->excludes(socket_option)
      ->excludes(url_option);
  app.add_option("--subject", nats_subject,
                 "With --nats: the subject to follow (wildcards allowed)")
      ->capture_default_str();
  app.set_version_flag("-V,--version", std::string("driftwire-tail ") + driftwire::kVersion);
  // Returns from main itself for --help, --version and bad arguments, so the code below runs only
  // with parsed options.
  CLI11_PARSE(app, argc, argv);

  // Has to come before anything is written to stdout. A pipe or file gets a 64 KiB buffer, and the
  // explicit flushes decide when a partly filled one goes out; a terminal keeps its default
  // buffering.
  if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // The printer holds a reference to `filter`, which therefore has to outlive it.
  driftwire::tail::EventPrinter printer(filter, count);
  // One source is chosen per run, with the socket as the fallback. The default socket path doesn't
  // count as --socket being given, so it doesn't clash with the other two options.
  if (!nats_url.empty()) return driftwire::tail::follow_nats(nats_url, nats_subject, printer);
  if (!url.empty()) {
    bool done = false;  // --count reached or standard output closed
    const int status = driftwire::tail::read_websocket(url, [&](std::string_view event) {
      // Each message is flushed at once, so `| jq` sees events as they come.
      if (printer.print(event) && printer.flush()) return true;
      done = true;
      return false;
    });
    return done ? 0 : status;
  }

  const int fd = connect_to(socket_path);
  if (fd < 0) {
    std::fprintf(stderr,
                 "driftwire-tail: cannot connect to %s: %s (is driftwire-translator running?)\n",
                 socket_path.c_str(), driftwire::errno_text(errno).c_str());
    return 1;
  }

  driftwire::ipc::FrameDecoder decoder;
  for (;;) {
    // read() fills the decoder's own buffer directly; commit() then tells it how many of those
    // bytes are real, so it must follow each successful read and precede next().
    std::span<std::uint8_t> room = decoder.prepare();
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "driftwire-tail: connection to the service lost: %s\n",
                   driftwire::errno_text(errno).c_str());
      return 1;
    }
    if (n == 0) {
      // End of stream exits with 1 either way, as tail did not choose to stop; only the message
      // tells a close between frames from one that cut a frame short.
      if (decoder.at_boundary()) {
        std::fprintf(stderr, "driftwire-tail: the service closed the connection\n");
      } else {
        std::fprintf(stderr,
                     "driftwire-tail: the service closed the connection inside a frame "
                     "(%zu of %zu bytes)\n",
                     decoder.buffered(), decoder.partial_frame_size());
      }
      return 1;
    }
    decoder.commit(static_cast<std::size_t>(n));
    // One read can bring several frames, or only part of one, so everything complete is drained
    // before reading again.
    for (;;) {
      // Two layers: a failed result is a decoding error and ends the program, an empty optional
      // means more bytes are needed, and a filled one is an event's JSON.
      auto frame = decoder.next();
      if (!frame) {
        std::fprintf(stderr, "driftwire-tail: %s\n", frame.error().message.c_str());
        return 1;
      }
      if (!*frame) break;
      if (!printer.print(**frame)) return 0;
    }
    // Everything that arrived is out before we wait again, so `| jq` sees
    // events as they come while a busy stream still gets large writes.
    if (!printer.flush()) return 0;
  }
}
