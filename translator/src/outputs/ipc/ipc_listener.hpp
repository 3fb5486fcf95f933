// The listening Unix-domain socket of the IPC server, set up with plain system
// calls: the stale entry at the path removed, the address checked, bound and
// listening with the largest backlog the kernel allows.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The socket address for `path`. A leading NUL names a Linux abstract socket
// (the rest of the bytes, NULs included, are the name). Errors, as texts:
// "paths must not contain interior null bytes", "path must be shorter than
// SUN_LEN" (108 bytes or more), "abstract socket name must be shorter than
// SUN_LEN".
Result<UnixAddress, Error> make_unix_address(std::string_view path);

// Removes whatever directory entry is at `path`; a symbolic link, dangling or
// not, is removed itself (its target is left alone). Nothing there, a failing
// status query or an abstract name: nothing to do. A failed removal (a
// directory, missing permission) is the error.
Result<Ok, Error> remove_stale_socket(const std::string& path);

// Removes the stale entry, then returns a bound, listening, close-on-exec
// stream socket for `path`; the caller owns the descriptor.
Result<int, Error> open_ipc_listener(const std::string& path);

}  // namespace driftwire
