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
  // Messages changed by adjust_capture (a new seq), one after another.
  std::vector<std::uint8_t> rewritten;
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

// The text under "repo" (commits) or else "did" (syncs, identity, account)
// of the body map: the account the message is about, if it names one.
std::optional<std::string_view> message_account(std::span<const std::uint8_t> message);

// Appends `message` to `out` with `offset` added to its seq, the new integer
// in its shortest form as DAG-CBOR wants it; a message without a seq is
// copied unchanged. False, with nothing appended, when the sum leaves int64.
bool append_with_seq_offset(std::span<const std::uint8_t> message, std::int64_t offset,
                            std::vector<std::uint8_t>& out);

// Makes `capture` what another relay would serve of the same traffic: every
// seq moved by `seq_offset`, and the messages of the accounts in `skip_dids`
// left out. An error text when a seq would leave int64.
std::optional<std::string> adjust_capture(Capture& capture, std::int64_t seq_offset,
                                          const std::vector<std::string>& skip_dids);

// How a relay answers a connection's cursor: above its newest seq with an
// error frame and a close, below its oldest with an #info frame before the
// stream (the events in between are gone), otherwise with the stream alone.
enum class CursorAnswer { kStream, kOutdated, kFuture };
CursorAnswer answer_cursor(const Capture& capture, std::int64_t cursor);

// The #info frame a relay sends before serving a cursor older than it holds.
std::vector<std::uint8_t> outdated_cursor_frame();

// Index of the first message to send for `cursor`: the one after the message
// whose seq equals it (or, when none does, the first with a larger seq).
std::size_t start_index(const Capture& capture, std::int64_t cursor);

// The value of the query parameter `cursor` in a request target, if it is an integer.
std::optional<std::int64_t> cursor_param(std::string_view target);

}  // namespace driftwire::replay
