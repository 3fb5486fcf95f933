// Standard output of driftwire-tail: each kept event's JSON on a line, up to
// a count, whatever the events are read from.
#pragma once

#include <cstdint>
#include <string_view>

#include "event_filter.hpp"

namespace driftwire::tail {

class EventPrinter {
 public:
  EventPrinter(const EventFilter& filter, std::uint64_t count) : filter_(filter), count_(count) {}

  // Prints `json` when the filter keeps it. False when tail is done: the
  // count is reached (output flushed) or standard output is closed.
  bool print(std::string_view json);

  // Hands what is buffered to standard output; false once it is closed.
  bool flush();

 private:
  const EventFilter& filter_;
  std::uint64_t count_;
  std::uint64_t printed_ = 0;
};

}  // namespace driftwire::tail
