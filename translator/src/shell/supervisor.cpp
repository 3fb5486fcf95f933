/*
 * Runs the long-lived tasks on one io_context and reports the first thing that ends the run.
 * start() spawns each task inside guarded(), which turns a result or an exception into a TaskEnd.
 * The tasks' completion handler and the SIGINT handler both go through finish(), which keeps the
 * first Outcome and stops the io_context, and that lets wait() return it.
 */
#include "shell/supervisor.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "driftwire/core/debug_text.hpp"
#include "shell/runtime.hpp"

namespace driftwire {

namespace net = boost::asio;

std::string describe_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Asio reports a cancelled operation as an exception with one of these codes, so they are
    // worded as a cancellation and not as a panic.
    if (e.code() == net::error::operation_aborted ||
        e.code() == boost::system::errc::operation_canceled)
      return "task was cancelled";
    std::string out = "task panicked with message ";
    append_quoted(out, e.what());
    return out;
  } catch (const std::exception& e) {
    std::string out = "task panicked with message ";
    append_quoted(out, e.what());
    return out;
  } catch (...) {
    return "task panicked";
  }
}

net::awaitable<TaskEnd> guarded(std::string_view name, net::awaitable<TaskResult> task) {
  TaskEnd end{name, std::nullopt, {}};
  std::exception_ptr error;
  try {
    TaskResult result = co_await std::move(task);
    end.result.emplace(std::move(result));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) end.failure = describe_failure(error);
  co_return end;
}

void log_outcome(const Outcome& outcome) {
  using log::kTargetMain;
  using log::Level;
  if (!outcome.task_end) {
    DW_LOG(Level::kInfo, kTargetMain, "SIGINT received, shutting down");
    return;
  }
  const TaskEnd& end = *outcome.task_end;
  if (!end.result) {
    DW_LOG(Level::kError, kTargetMain, "task panicked or was cancelled",
           {{"task", log::Str{end.task}}, {"err", log::Text{end.failure}}});
  } else if (*end.result) {
    DW_LOG(Level::kInfo, kTargetMain, "task returned Ok", {{"task", log::Str{end.task}}});
  } else {
    DW_LOG(Level::kError, kTargetMain, "task exited with error",
           {{"task", log::Str{end.task}}, {"err", log::Text{end.result->error().message}}});
  }
}

void Supervisor::start(std::string_view name, net::awaitable<TaskResult> task) {
  // When `error` is set, Asio passes a default-constructed TaskEnd, so the outcome then carries no
  // task name.
  auto on_end = [this](const std::exception_ptr& error, TaskEnd end) {
    // guarded() catches everything the task throws; `error` is set only when
    // even that failed (no memory for the description).
    if (error) end.failure = describe_failure(error);
    finish(Outcome{std::move(end)});
  };
  // A strand for each task keeps its own handlers from running at the same time, while different
  // tasks can still run in parallel on the pool.
  net::co_spawn(net::make_strand(ioc_), guarded(name, std::move(task)), std::move(on_end));
}

void Supervisor::finish(Outcome outcome) {
  // The exchange lets one caller through to write outcome_, so the write needs no lock even when
  // two tasks end on different threads.
  if (finished_.exchange(true)) return;  // only the first end counts
  outcome_ = std::move(outcome);
  ioc_.stop();
}

Outcome Supervisor::wait(unsigned threads) {
  net::signal_set signals(ioc_);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    // This stops the io_context before it has run, so drive_on_threads() returns at once and no
    // task begins.
    finish(Outcome{});  // without a handler, behave as if SIGINT had come
  } else {
    signals.async_wait([this](const boost::system::error_code& wait_ec, int) {
      if (!wait_ec) finish(Outcome{});
    });
  }

  drive_on_threads(ioc_, threads, "dw-main");

  // Removing the handler would restore SIGINT's default action; hold the
  // signal back meanwhile, then ignore it (which also discards one pending).
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  signals.clear(ec);
  std::signal(SIGINT, SIG_IGN);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The pool's threads are joined by now, so a write they made to outcome_ is visible here.
  return outcome_;
}

}  // namespace driftwire
