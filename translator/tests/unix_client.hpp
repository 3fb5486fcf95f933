// A blocking IPC subscriber for tests: connects (retrying while the server
// starts) and reads frames with a 5-second bound on every read.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "driftwire/wire/ipc_frame.hpp"
#include "outputs/ipc/ipc_listener.hpp"

namespace driftwire::test {

struct FdStream {
  int fd = -1;
  std::size_t read_some(std::span<std::uint8_t> b, std::error_code& ec) {
    const ssize_t n = ::read(fd, b.data(), b.size());
    if (n < 0) {
      ec = {errno, std::system_category()};
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
};

class UnixClient {
 public:
  explicit UnixClient(const std::string& path, int rcvbuf = 0) : reader_(stream_) {
    auto address = make_unix_address(path);
    if (!address) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      stream_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (rcvbuf > 0) ::setsockopt(stream_.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      timeval tv{5, 0};
      ::setsockopt(stream_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(stream_.fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len) ==
          0)
        return;
      close();
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~UnixClient() { close(); }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return stream_.fd >= 0; }

  // The next frame body; nullopt at a clean end; an error on a read error,
  // a timeout or a broken frame.
  Result<std::optional<std::string>, ipc::FrameError> next() {
    if (!connected()) return Unexpected{ipc::FrameError{{}, "not connected"}};
    auto got = reader_.next();
    if (!got) return Unexpected{got.error()};
    if (!*got) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(**got)};
  }

  void close() {
    if (stream_.fd >= 0) ::close(stream_.fd);
    stream_.fd = -1;
  }

 private:
  FdStream stream_;
  ipc::FrameReader<FdStream> reader_;
};

}  // namespace driftwire::test
