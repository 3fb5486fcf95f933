// The service's own threads: which exist, what they are called (dw-*, for
// top -H and profilers), and the order they stop in. Components receive an
// executor from here and start no threads of their own.
//
//   dw-main       the main event loop's pool: listeners, subscribers, the
//                 supervised tasks (the calling thread is one of them)
//   dw-upstream   one thread with a single-threaded loop: reading and decoding
//                 the relay's frames never share a thread with subscribers'
//                 writes, and no message wakes another thread
//   dw-event-log  the event log's writer: its synced writes block nothing else
//   dw-blocking   two threads for blocking work away from the event path:
//                 the event log's reads for replays and its retention, the
//                 cursor file's writes
//
// Shutdown order: the upstream first (no event, cursor write or log line of
// it follows the outcome), then the outputs' threads, then the pools. The
// NATS publisher keeps its own dw-nats thread, whose end it must order with
// its client library's; the NATS client's and RocksDB's threads belong to
// those libraries.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace driftwire {

// An event loop run by threads of its own, all named `name`, from
// construction until stop(). The loop itself, with the handlers it still
// holds, goes with the object, so that what refers to it (strands, timers)
// may outlive the threads.
class LoopThreads {
 public:
  LoopThreads(const char* name, unsigned threads);
  ~LoopThreads();  // stop()
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  boost::asio::io_context& loop() noexcept { return ioc_; }
  boost::asio::any_io_executor executor() noexcept { return ioc_.get_executor(); }

  // Stops the loop wherever its handlers wait and joins the threads.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  boost::asio::io_context ioc_;
  std::optional<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  // Builds the loops and starts their threads; throws when the system cannot
  // (no memory, no threads).
  explicit Runtime(unsigned main_threads);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_loop() noexcept { return main_; }
  unsigned main_threads() const noexcept { return main_threads_; }
  boost::asio::any_io_executor event_log_writer() noexcept { return event_log_.executor(); }
  boost::asio::any_io_executor blocking() noexcept { return blocking_.executor(); }

  // Runs `task` on the upstream thread; completes, on the awaiting
  // coroutine's executor, when it ends.
  boost::asio::awaitable<TaskResult> run_upstream_task(boost::asio::awaitable<TaskResult> task);

  // Stops the upstream task wherever it waits, joins its thread and destroys
  // what the task held, while what it refers to still exists: a cursor write
  // under way on the blocking pool finishes first, none starts after.
  void stop_upstream() { upstream_.reset(); }

  // Stops every thread in the shutdown order and joins them; the main loop
  // must have been stopped (the supervisor's wait ends by stopping it). The
  // loops themselves go with the runtime, the main loop first: its tasks
  // hold strands and timers of the others.
  void stop();

 private:
  unsigned main_threads_;
  LoopThreads blocking_{"dw-blocking", 2};
  LoopThreads event_log_{"dw-event-log", 1};
  boost::asio::io_context main_;
  std::optional<LoopThreads> upstream_;
};

// Runs `ioc` until it is stopped. An exception escaping a handler (a
// connection's fault, not a task's: co_spawn hands those to the awaiting side)
// is reported on standard error and the thread carries on.
void drive(boost::asio::io_context& ioc);

// Runs `ioc` on `threads` threads, the calling one included, the others
// named `name`, until it is stopped; returns once all of them have.
void drive_on_threads(boost::asio::io_context& ioc, unsigned threads, const char* name);

}  // namespace driftwire
