// The command line: one option, --config (or DRIFTWIRE_CONFIG), plus help and
// version.
#pragma once

#include <filesystem>

#include "driftwire/core/result.hpp"

namespace driftwire {

inline constexpr const char* kProgramName = "driftwire-translator";

// Reads the arguments and DRIFTWIRE_CONFIG. Returns the configuration path, or
// the exit status the process should end with after help or version (0, text
// already on standard output) or a command-line error (2, error and usage
// already on standard error).
Result<std::filesystem::path, int> parse_command_line(int argc, const char* const* argv);

}  // namespace driftwire
