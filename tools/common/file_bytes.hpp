// Whole files in memory, read in one piece: programs and tests that take a
// capture or other input file use this instead of stream iterators, which
// copy byte by byte and grow their buffer many times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "driftwire/core/result.hpp"

namespace driftwire::tools {

// A file's bytes: a read-only mapping of a regular file, or a buffer holding
// what a pipe delivered. Mapping costs no copy and far fewer page faults than
// filling fresh memory, which dominates reading a large capture otherwise.
// A mapped file that another process truncates meanwhile raises SIGBUS on
// access; these are tools and tests over files nobody rewrites in place.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }

 private:
  friend Result<FileBytes, std::string> read_fd(int fd);
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;                   // data_ is a mapping of size_ bytes
  std::unique_ptr<std::uint8_t[]> heap_;  // otherwise data_ points here
};

// Everything `fd` yields until its end. A regular file is mapped; a pipe or
// terminal is read into a buffer that doubles as it fills. The error is the
// system's text for what failed.
Result<FileBytes, std::string> read_fd(int fd);

// The file at `path`, or "cannot open PATH: REASON" / "cannot read PATH: REASON".
Result<FileBytes, std::string> read_file(const std::string& path);

}  // namespace driftwire::tools
