// The cursor file: the sequence number of the last decoded firehose frame, kept
// so that a new connection resumes where the previous one stopped. Plain file
// code, no Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log_throttle.hpp"
#include "channel/published_event.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

// Parses a signed 64-bit decimal: an optional single "+" or "-", then one or
// more ASCII digits, nothing else. The error texts are "invalid digit found in
// string", "number too large to fit in target type" and "number too small to
// fit in target type".
Result<Cursor, std::string_view> parse_cursor(std::string_view text) noexcept;

// The temporary file written before the atomic rename: the extension of the
// last path component replaced by "cursor.tmp" (seq.txt -> seq.cursor.tmp), or
// ".cursor.tmp" appended when there is none (cursor, .cursor).
std::string cursor_temp_path(std::string_view cursor_path);

// Why the cursor file gave no cursor: the system could not read it (too many
// open files, an I/O error: worth trying again later), or it was read and
// holds something that is not a cursor.
struct CursorReadError : Error {
  bool unreadable = false;
};

// Reads the cursor file. A missing file, or one holding only white space, is
// no cursor; anything else that is not one integer (surrounding Unicode white
// space allowed) is an error.
Result<std::optional<Cursor>, CursorReadError> read_cursor(const std::string& path);

// Replaces the cursor file atomically with `value` and a line feed: missing
// directories are created, the text goes to the temporary file, is fsynced and
// renamed over the cursor file, and the directory is fsynced so that the new
// name survives a power loss. A failure before the rename leaves the cursor
// file untouched; a failed directory fsync fails the write all the same.
Result<Ok, Error> write_cursor(const std::string& path, Cursor value);

// The cursor file as this process knows it. It is read before every
// connection, since an operator may edit it in between, and remembers the
// last value read or written successfully: when the system cannot read the
// file (a shortage of descriptors or memory, an I/O error), that value stands
// in and the service goes on. Content that is not a cursor stays an error.
class CursorFile {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CursorFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }

  // The cursor to connect with. An unreadable file is logged (at most once a
  // second) and answered with the last known value, or with nothing at all
  // (`known` false) when this process has not read or written one yet.
  struct Loaded {
    std::optional<Cursor> cursor;
    bool known = true;
  };
  Result<Loaded, Error> load(Clock::time_point now = Clock::now());

  // Replaces the file (write_cursor) and, once that succeeded, remembers `value`.
  Result<Ok, Error> store(Cursor value);

  // Remembers `value` as written to the file (by a write made elsewhere).
  void remember(Cursor value) { known_ = std::optional<Cursor>{value}; }

 private:
  std::string path_;
  std::optional<std::optional<Cursor>> known_;  // outer: read or written once
  LogThrottle read_failures_;
};

}  // namespace driftwire
