// The recorded captures, as tests read them: from the build's capture folder,
// each message copied into an allocation of its own so that AddressSanitizer
// reports a read past the end of a message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.hpp"

namespace driftwire::test {

// The path of capture `name` (e.g. "varied.bin") in the build tree.
inline std::string capture_path(std::string_view name) {
  return std::string(DW_CAPTURE_DIR) + "/" + std::string(name);
}

// Every message of capture `name`; a test failure and nothing when it cannot
// be loaded.
inline std::vector<std::vector<std::uint8_t>> capture_messages(std::string_view name) {
  auto file = tools::load_capture(capture_path(name));
  if (!file) {
    ADD_FAILURE() << file.error();
    return {};
  }
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(file->messages.size());
  for (const CaptureMessage& m : file->messages) out.emplace_back(m.bytes.begin(), m.bytes.end());
  return out;
}

}  // namespace driftwire::test
