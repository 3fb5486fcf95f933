// The Unix-socket output's settings: its key of [translator].
#pragma once

#include <filesystem>

namespace driftwire {

struct IpcSettings {
  std::filesystem::path ipc_socket_path;  // required
};

}  // namespace driftwire
