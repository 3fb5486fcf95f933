// Reading a whole (small) file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "driftwire/core/result.hpp"

namespace driftwire {

// The file's bytes; the error is the errno value of the failed open or read.
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace driftwire
