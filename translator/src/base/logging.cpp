// The process-wide logging facility: one filter and one line format chosen at
// installation, then lock-free checks and one write(2) per line.
#include "base/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "base/error_report.hpp"
#include "base/log_filter.hpp"
#include "base/log_format.hpp"
#include "base/log_settings.hpp"
#include "driftwire/core/utf8.hpp"

namespace driftwire::log {
namespace {

struct Facility {
  Filter filter;
  LineFormat format;
};

// Set once and never freed: the facility lives as long as the process.
std::atomic<const Facility*> g_facility{nullptr};
std::mutex g_write_mutex;

Filter choose_filter(const LogSettings& settings) {
  if (const char* env = std::getenv(kFilterVariable)) {
    const std::string_view spec = env;
    if (is_valid_utf8(spec)) {
      // Set and valid is what counts: an empty value (or only commas) holds no
      // directive and so lets nothing through.
      ParsedFilter parsed = parse_filter(spec);
      if (parsed.invalid.empty()) return Filter(parsed.directives);
    }
  }
  ParsedFilter parsed = parse_filter(settings.level);
  for (const auto& [directive, reason] : parsed.invalid)
    std::cerr << "ignoring `" << directive << "`: " << reason << '\n';
  return Filter(parsed.directives);
}

void write_whole(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string report =
          "failed to write a log line to standard output: " + os_error_text(errno) + "\n";
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void install_logging(const LogSettings& settings) {
  auto* facility = new Facility{choose_filter(settings), {}};
  facility->format.json = settings.format == "json";
  const char* no_color = std::getenv("NO_COLOR");
  facility->format.ansi = !(no_color && *no_color);
  const Facility* expected = nullptr;
  if (!g_facility.compare_exchange_strong(expected, facility)) {
    delete facility;
    std::cerr << "Unable to install global subscriber\n";
    std::exit(1);
  }
}

bool enabled(Level level, std::string_view target) noexcept {
  const Facility* f = g_facility.load(std::memory_order_acquire);
  return f != nullptr && f->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const Facility* f = g_facility.load(std::memory_order_acquire);
  if (f == nullptr) return;
  thread_local std::string line;
  line.clear();
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  try {
    append_line(line, f->format, now.time_since_epoch().count(), level, target, message, fields);
  } catch (...) {
    return;  // out of memory: the line is lost, the caller is not told
  }
  write_whole(line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // don't keep one huge line's buffer
}

}  // namespace driftwire::log
