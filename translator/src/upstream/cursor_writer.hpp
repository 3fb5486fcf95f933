// Writes the cursor file away from the relay's thread: the write (two fsyncs,
// beside the event log's synced writes to the same disk) runs on the blocking
// pool, so that a slow disk never holds back reading and delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "upstream/cursor_file.hpp"

namespace driftwire {

// One write of the cursor file at a time, in the order asked: a value asked
// for while a write is under way waits for it, and a newer one replaces a
// value still waiting, so no write lands after a newer one and the newest is
// always written. Failures are logged where they happen. Used from one thread
// (the upstream's, `home`); the writes run on `blocking`.
class CursorWriter {
 public:
  enum class Flush : std::uint8_t { kPeriodic, kFinal };

  // `file` must outlive the writer; it learns every value written once the
  // writes are settled.
  CursorWriter(CursorFile& file, const boost::asio::any_io_executor& home,
               boost::asio::any_io_executor blocking);
  // A write under way finishes first (its outcome logged); one still waiting
  // is dropped. Blocks for the rest of that one write at most.
  ~CursorWriter();
  CursorWriter(const CursorWriter&) = delete;
  CursorWriter& operator=(const CursorWriter&) = delete;

  // Asks for `value` to be written, after the write under way if any, in
  // place of a value still waiting. Never blocks on the disk.
  void write(Cursor value, Flush flush);

  // Whether the newest value asked for is `value` and its write has not
  // failed (it may still be waiting or under way): asking again would add
  // nothing.
  bool holds(Cursor value) const;

  // Completes once no write is under way or waiting; `file` then knows the
  // last value written.
  boost::asio::awaitable<void> settle();

 private:
  struct State;

  // On the blocking pool: writes the waiting values one after the other
  // until none waits, then marks the idle signal.
  static void run_writes(const std::shared_ptr<State>& s);

  CursorFile& file_;
  std::shared_ptr<State> state_;
  boost::asio::posix::stream_descriptor idle_signal_;  // readable when the writes went idle
};

}  // namespace driftwire
