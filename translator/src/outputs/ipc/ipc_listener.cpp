// Binding the IPC socket.
#include "outputs/ipc/ipc_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "base/error_report.hpp"

namespace driftwire {
namespace {}  // namespace

Result<UnixAddress, Error> make_unix_address(std::string_view path) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  constexpr std::size_t kPathRoom = sizeof(a.addr.sun_path);  // 108 on Linux
  const std::size_t base = offsetof(sockaddr_un, sun_path);
  if (!path.empty() && path.front() == '\0') {
    // Abstract: no terminator, the length says where the name ends.
    if (path.size() - 1 >= kPathRoom)
      return Unexpected{Error{"abstract socket name must be shorter than SUN_LEN", {}}};
    std::memcpy(a.addr.sun_path, path.data(), path.size());
    a.len = static_cast<socklen_t>(base + path.size());
    return a;
  }
  if (path.find('\0') != std::string_view::npos)
    return Unexpected{Error{"paths must not contain interior null bytes", {}}};
  if (path.size() >= kPathRoom) return Unexpected{Error{"path must be shorter than SUN_LEN", {}}};
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(base + path.size() + (path.empty() ? 0 : 1));
  return a;
}

Result<Ok, Error> remove_stale_socket(const std::string& path) {
  // A path with a NUL in it would be cut short by the C calls and name some
  // other file; such paths are refused when the address is built.
  if (path.find('\0') != std::string::npos) return Ok{};
  // The entry itself, not what it points to: a dangling symbolic link is
  // stale too, and only the link is removed, never its target.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Ok{};
  if (::unlink(path.c_str()) != 0) return Unexpected{os_error(errno)};
  return Ok{};
}

Result<int, Error> open_ipc_listener(const std::string& path) {
  if (auto removed = remove_stale_socket(path); !removed) return Unexpected{removed.error()};
  auto address = make_unix_address(path);
  if (!address) return Unexpected{address.error()};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected{os_error(errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0 ||
      ::listen(fd, -1) != 0) {  // -1: the kernel caps it at net.core.somaxconn
    const int err = errno;
    ::close(fd);
    return Unexpected{os_error(err)};
  }
  return fd;
}

}  // namespace driftwire
