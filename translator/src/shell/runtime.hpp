// The service's own threads: which exist, what they are called (dw-*, for
// top -H and profilers), and the order they stop in. Components receive an
// executor from here and start no threads of their own.
//
//   dw-main      the main event loop's pool: listeners, subscribers, the
//                supervised tasks (the calling thread is one of them)
//   dw-upstream  one thread with a single-threaded loop: reading and decoding
//                the relay's frames never share a thread with subscribers'
//                writes, and no message wakes another thread
//
// Shutdown order: the upstream first (no event, cursor write or log line of
// it follows the outcome), then the main pool's loop. The NATS client's and
// RocksDB's own threads belong to those libraries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "base/error.hpp"

namespace driftwire {

class Runtime {
 public:
  // Builds the loops; throws when the system cannot (no memory, no descriptors).
  explicit Runtime(unsigned main_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_loop() noexcept { return main_; }
  unsigned main_threads() const noexcept { return main_threads_; }

  // Runs `task` on the upstream thread; completes, on the awaiting
  // coroutine's executor, when it ends.
  boost::asio::awaitable<TaskResult> run_upstream_task(boost::asio::awaitable<TaskResult> task);

  // Stops the upstream task wherever it waits (a cursor write under way
  // finishes first, none starts after), joins its thread and destroys what
  // the task held, while what it refers to still exists. Destruction does
  // the same.
  void stop_upstream();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  unsigned main_threads_;
  boost::asio::io_context main_;
  std::optional<boost::asio::io_context> upstream_;
  std::optional<WorkGuard> upstream_work_;
  std::thread upstream_thread_;
};

// Runs `ioc` until it is stopped. An exception escaping a handler (a
// connection's fault, not a task's: co_spawn hands those to the awaiting side)
// is reported on standard error and the thread carries on.
void drive(boost::asio::io_context& ioc);

// Runs `ioc` on `threads` threads, the calling one included, the others
// named `name`, until it is stopped; returns once all of them have.
void drive_on_threads(boost::asio::io_context& ioc, unsigned threads, const char* name);

}  // namespace driftwire
