// Supervision of the long-running tasks: each runs on its own strand, any end
// of any task (success, error value, exception) or SIGINT ends the wait, and
// the outcome is returned for the caller to log once everything that runs
// beside the event loop has stopped. Nothing is restarted.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace driftwire {

// How one task ended.
struct TaskEnd {
  std::string_view task;
  std::optional<TaskResult> result;  // empty when the task threw or was cancelled
  std::string failure;               // then: what happened, e.g. "task was cancelled"
};

// Runs `task` to its end and turns every way it can end into a value.
boost::asio::awaitable<TaskEnd> guarded(std::string_view name,
                                        boost::asio::awaitable<TaskResult> task);

// "task was cancelled", or "task panicked with message \"...\"" for an exception.
std::string describe_failure(const std::exception_ptr& error);

// What ended the wait: SIGINT (no task) or the first task to end.
struct Outcome {
  std::optional<TaskEnd> task_end;  // empty: SIGINT
};

// Logs "SIGINT received, shutting down", "task returned Ok", "task exited with
// error" or "task panicked or was cancelled".
void log_outcome(const Outcome& outcome);

class Supervisor {
 public:
  explicit Supervisor(boost::asio::io_context& ioc) : ioc_(ioc) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts `task` (it runs once wait() drives the io_context). `name` must
  // outlive the process's run (a string literal).
  void start(std::string_view name, boost::asio::awaitable<TaskResult> task);

  // Registers the SIGINT handler, runs the io_context on `threads` threads
  // (the calling one included, the others named dw-main) until the first task ends or SIGINT
  // arrives, stops the io_context and returns the outcome; every other task stays suspended where
  // it is. SIGINT remains ignored afterwards, so a second one cannot interrupt the shutdown.
  Outcome wait(unsigned threads);

 private:
  void finish(Outcome outcome);

  boost::asio::io_context& ioc_;
  std::atomic<bool> finished_{false};
  Outcome outcome_;
};

}  // namespace driftwire
