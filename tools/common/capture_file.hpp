// A capture file loaded whole, its messages listed: what tools, tests and
// benches that replay recorded traffic start from.
#pragma once

#include <string>
#include <vector>

#include "driftwire/core/capture.hpp"
#include "driftwire/core/result.hpp"
#include "file_bytes.hpp"

namespace driftwire::tools {

struct CaptureFile {
  FileBytes data;
  std::vector<CaptureMessage> messages;  // views into `data`, in file order
};

// Reads and splits the capture at `path`. An error when the file cannot be
// read or its last message is cut short (CaptureReader's text).
Result<CaptureFile, std::string> load_capture(const std::string& path);

}  // namespace driftwire::tools
