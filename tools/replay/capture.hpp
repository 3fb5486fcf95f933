// A capture file of firehose messages loaded whole, with each message's seq
// read cheaply, for serving from a given cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.hpp"

namespace driftwire::replay {

struct Capture {
  tools::FileBytes data;  // the whole file
  struct Message {
    std::span<const std::uint8_t> bytes;  // a view into `data`
    std::optional<std::int64_t> seq;
  };
  std::vector<Message> messages;

  std::span<const std::uint8_t> bytes(std::size_t i) const { return messages[i].bytes; }
};

// Loads `path`; an error text when it cannot be read or its framing is cut short.
std::optional<std::string> load_capture(const std::string& path, Capture& out);

// The integer under the text key "seq" of the body map (the second CBOR item),
// if the message has one. Walks the items without building anything.
std::optional<std::int64_t> message_seq(std::span<const std::uint8_t> message);

// Index of the first message to send for `cursor`: the one after the message
// whose seq equals it (or, when none does, the first with a larger seq).
std::size_t start_index(const Capture& capture, std::int64_t cursor);

// The value of the query parameter `cursor` in a request target, if it is an integer.
std::optional<std::int64_t> cursor_param(std::string_view target);

}  // namespace driftwire::replay
