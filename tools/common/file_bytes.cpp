/*
 * Holds a file's bytes either as a private read-only mapping or in a heap buffer, behind one
 * pointer and size. read_fd prefers the mapping and otherwise reads until the end; release undoes
 * whichever was used.
 */
#include "file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "os_error.hpp"

namespace driftwire::tools {

// The source is left empty and unmapped, so the pages are unmapped once. Moving heap_ keeps the
// buffer's address, so data_ stays valid.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      heap_(std::move(other.heap_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    heap_ = std::move(other.heap_);
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() noexcept {
  // munmap needs the mapped length, so size_ is cleared only afterwards.
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  mapped_ = false;
  heap_.reset();
  data_ = nullptr;
  size_ = 0;
}

Result<FileBytes, std::string> read_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected{errno_text(errno)};
  FileBytes out;
  // mmap rejects a length of zero, so empty files go through the read loop.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      out.data_ = static_cast<const std::uint8_t*>(p);
      out.size_ = size;
      out.mapped_ = true;
      return out;
    }
    // Some file systems cannot map: read it like a pipe.
  }
  std::size_t capacity = std::size_t{1} << 16;
  out.heap_.reset(new std::uint8_t[capacity]);
  for (;;) {
    // Grow before reading: with no room left, read would be asked for zero bytes, return 0 and
    // look like the end.
    if (out.size_ == capacity) {
      capacity *= 2;
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
      std::memcpy(bigger.get(), out.heap_.get(), out.size_);
      out.heap_ = std::move(bigger);
    }
    const ssize_t n = ::read(fd, out.heap_.get() + out.size_, capacity - out.size_);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{errno_text(errno)};
    }
    out.size_ += static_cast<std::size_t>(n);
  }
  // Set only now, because growing replaces the buffer.
  out.data_ = out.heap_.get();
  return out;
}

Result<FileBytes, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected{"cannot open " + path + ": " + errno_text(errno)};
  auto bytes = read_fd(fd);
  ::close(fd);  // a mapping outlives the descriptor
  if (!bytes) return Unexpected{"cannot read " + path + ": " + bytes.error()};
  return bytes;
}

}  // namespace driftwire::tools
