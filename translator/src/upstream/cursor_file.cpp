/*
 * Keeps one signed 64-bit number in a small text file. Reading takes the file's bytes through
 * UTF-8 validation and trimming to a strict decimal parser; writing goes through a temporary file
 * beside the target, then fsync, rename and an fsync of the directory, and that order is what
 * makes the replacement durable. CursorFile sits on both paths and shares one remembered value
 * between them, which load falls back on when the system cannot read the file.
 */
#include "upstream/cursor_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/error_report.hpp"
#include "base/logging.hpp"
#include "base/whole_file.hpp"
#include "driftwire/core/utf8.hpp"

namespace driftwire {
namespace {

constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Validates `text` as UTF-8 and returns it without leading and trailing white
// space, or nothing when it is not valid UTF-8.
std::optional<std::string_view> trim_utf8(std::string_view text) noexcept {
  // The text's size doubles as "none found yet", since no character starts there. For " 42" and a
  // line feed, first becomes 1 and end 3, which leaves "42".
  std::size_t first = text.size();  // start of the first non-space character
  std::size_t end = 0;              // end of the last non-space character
  std::size_t pos = 0;
  // Runs to the end of the text even after the number, so an invalid byte anywhere rejects the
  // whole content.
  while (pos < text.size()) {
    const Utf8Sequence seq = decode_utf8(text, pos);
    if (!seq.valid) return std::nullopt;
    if (!is_white_space(seq.code_point)) {
      if (first == text.size()) first = pos;
      end = pos + seq.length;
    }
    pos += seq.length;
  }
  if (first == text.size()) return std::string_view{};
  return text.substr(first, end - first);
}

Result<Ok, Error> write_all(int fd, std::string_view data) {
  // A write may take only part of the data, so the loop goes on with the rest.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{os_error(errno)};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

// fsync(2), repeated while a signal interrupts it.
Result<Ok, Error> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Unexpected{os_error(errno)};
  }
  return Ok{};
}

// Makes the entries of `dir` (a rename into it) durable.
Result<Ok, Error> sync_directory(const std::filesystem::path& dir) {
  // An empty path comes from a cursor path without a directory part, which is relative to the
  // working directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected{os_error(errno)};
  auto synced = sync_fd(fd);
  ::close(fd);
  return synced;
}

}  // namespace

Result<Cursor, std::string_view> parse_cursor(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text. A second sign is left in place and fails the digit
  // test below.
  if (text.empty()) return Unexpected{kInvalidDigit};
  // Accumulate toward the sign so that -2^63 parses without overflow.
  constexpr Cursor kMax = std::numeric_limits<Cursor>::max();
  constexpr Cursor kMin = std::numeric_limits<Cursor>::min();
  Cursor value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return Unexpected{kInvalidDigit};
    const int digit = c - '0';
    if (negative) {
      // Tests before multiplying, as signed overflow is undefined. At value -922337203685477580
      // the digit 8 gives a bound of -922337203685477580 and passes, reaching exactly -2^63; the
      // digit 9 gives -922337203685477579, and the value lies below it.
      if (value < (kMin + digit) / 10) return Unexpected{kTooSmall};
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return Unexpected{kTooLarge};
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string cursor_temp_path(std::string_view cursor_path) {
  const std::size_t slash = cursor_path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = cursor_path.substr(name_start);
  // No file name to give an extension to; the open then fails like it would
  // for the cursor path itself.
  if (name.empty()) return std::string(cursor_path);
  // Searches the last component only, so that a dot in a directory name is not taken for an
  // extension.
  const std::size_t dot = name.rfind('.');
  std::string out;
  if (dot == std::string_view::npos || dot == 0) {
    out.reserve(cursor_path.size() + 11);
    out.append(cursor_path).append(".cursor.tmp");
  } else {
    // For "data/seq.txt" name_start is 5 and dot is 3, so the first 9 characters, "data/seq.", are
    // kept.
    out.append(cursor_path.substr(0, name_start + dot + 1)).append("cursor.tmp");
  }
  return out;
}

Result<std::optional<Cursor>, CursorReadError> read_cursor(const std::string& path) {
  auto content = read_whole_file(path);
  if (!content) {
    if (content.error() == ENOENT) return std::optional<Cursor>{};
    // The only error marked unreadable. The ones below keep the default false, and load passes
    // those on to its caller instead of using the remembered value.
    return Unexpected{CursorReadError{os_error(content.error()), true}};
  }
  const auto trimmed = trim_utf8(*content);
  if (!trimmed) return Unexpected{CursorReadError{{"stream did not contain valid UTF-8", {}}}};
  if (trimmed->empty()) return std::optional<Cursor>{};
  const auto value = parse_cursor(*trimmed);
  if (!value) return Unexpected{CursorReadError{{std::string(value.error()), {}}}};
  return std::optional<Cursor>{*value};
}

Result<Ok, Error> write_cursor(const std::string& path, Cursor value) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Unexpected{os_error(ec.value())};
  }
  const std::string tmp = cursor_temp_path(path);
  // O_TRUNC discards what an interrupted earlier write may have left under this name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected{os_error(errno)};

  char text[24];
  // The last byte of the buffer is held back for the line feed.
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  (void)ec;  // 20 characters always suffice for an int64
  *end++ = '\n';
  if (auto written = write_all(fd, std::string_view(text, static_cast<std::size_t>(end - text)));
      !written) {
    ::close(fd);
    return written;
  }
  // Must come before the rename: otherwise a power loss could leave the cursor's name on a file
  // whose content never reached the disk.
  if (auto synced = sync_fd(fd); !synced) {
    ::close(fd);
    return synced;
  }
  // After a successful fsync a failing close loses nothing, yet it is still a
  // failure of the write as a whole.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected{os_error(errno)};
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Unexpected{os_error(errno)};
  return sync_directory(parent);
}

Result<CursorFile::Loaded, Error> CursorFile::load(Clock::time_point now) {
  auto read = read_cursor(path_);
  if (read) {
    // Also stores "no cursor" for a missing or blank file. A later failed read then answers with
    // no cursor but known true, unlike a process that has never read the file.
    known_ = *read;
    return Loaded{*read, true};
  }
  if (!read.error().unreadable) return Unexpected{Error(std::move(read).error())};
  if (read_failures_.due(now))
    DW_LOG(log::Level::kError, log::kTargetUpstream, "cursor read failed",
           {{"err", log::Text{read.error().message}}});
  if (!known_) return Loaded{std::nullopt, false};
  return Loaded{*known_, true};
}

Result<Ok, Error> CursorFile::store(Cursor value) {
  auto written = write_cursor(path_, value);
  if (written) remember(value);
  return written;
}

}  // namespace driftwire
