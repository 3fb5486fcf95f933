/*
 * Writes kept events through stdio's buffer; only those advance the count, and a reached limit or
 * a failed write both return false, so callers simply stop.
 */
#include "event_printer.hpp"

#include <cstdio>

namespace driftwire::tail {
namespace {

bool put(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

}  // namespace

bool EventPrinter::print(std::string_view json) {
  if (!filter_.keeps(json)) return true;
  if (!put(json) || !put("\n")) return false;
  if (count_ != 0 && ++printed_ == count_) {
    std::fflush(stdout);
    return false;
  }
  return true;
}

bool EventPrinter::flush() { return std::fflush(stdout) == 0; }

}  // namespace driftwire::tail
