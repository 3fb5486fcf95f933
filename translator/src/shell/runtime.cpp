/*
 * Runs event loops on named threads and joins those threads at shutdown. LoopThreads and
 * drive_on_threads() both put their threads into drive(), so an exception from a handler does not
 * end a thread. Runtime::run_upstream_task() moves a coroutine onto the upstream loop and brings
 * its result back.
 */
#include "shell/runtime.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

namespace driftwire {

namespace net = boost::asio;

namespace {

// Linux takes at most 15 characters here; a longer name is refused and the result is not checked.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// co_spawn hands over results that can be default-constructed; a TaskResult
// cannot, so it travels through `out`.
net::awaitable<void> store_result(net::awaitable<TaskResult> task, std::optional<TaskResult>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace

LoopThreads::LoopThreads(const char* name, unsigned threads)
    : ioc_(static_cast<int>(threads)), work_(net::make_work_guard(ioc_)) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      name_this_thread(name);
      drive(ioc_);
    });
  }
}

LoopThreads::~LoopThreads() { stop(); }

void LoopThreads::stop() {
  ioc_.stop();
  // The joinable() test lets stop() run again from the destructor.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  work_.reset();
}

Runtime::Runtime(unsigned main_threads)
    : main_threads_(main_threads), main_(static_cast<int>(main_threads)) {
  upstream_.emplace("dw-upstream", 1);
}

Runtime::~Runtime() { stop(); }

net::awaitable<TaskResult> Runtime::run_upstream_task(net::awaitable<TaskResult> task) {
  std::optional<TaskResult> result;
  // `result` is filled from the upstream thread by reference; this frame stays suspended until
  // then, which keeps it alive.
  co_await net::co_spawn(upstream_->loop(), store_result(std::move(task), result),
                         net::use_awaitable);
  co_return std::move(*result);
}

void Runtime::stop() {
  upstream_.reset();
  event_log_.stop();
  blocking_.stop();
}

void drive(net::io_context& ioc) {
  // After an exception run() may be entered again without a restart().
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "driftwire-translator: a handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "driftwire-translator: a handler failed\n");
    }
  }
}

void drive_on_threads(net::io_context& ioc, unsigned threads, const char* name) {
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread is the remaining one.
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&ioc, name] {
      name_this_thread(name);
      drive(ioc);
    });
  drive(ioc);
  for (std::thread& t : pool) t.join();
}

}  // namespace driftwire
