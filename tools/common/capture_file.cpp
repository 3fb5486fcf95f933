/*
 * Loads a capture whole and lists its messages, failing if the last is cut short.
 */
#include "capture_file.hpp"

#include <utility>

namespace driftwire::tools {

Result<CaptureFile, std::string> load_capture(const std::string& path) {
  auto data = read_file(path);
  if (!data) return Unexpected{std::move(data).error()};
  CaptureFile file{std::move(*data), {}};
  // Read from file.data, not data, which the move above has emptied.
  CaptureReader reader(file.data.bytes());
  CaptureMessage message;
  while (reader.next(message)) file.messages.push_back(message);
  if (reader.truncated()) return Unexpected{path + ": " + reader.truncation()};
  return file;
}

}  // namespace driftwire::tools
