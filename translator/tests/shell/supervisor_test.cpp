#include "shell/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace driftwire {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

net::awaitable<TaskResult> returns_ok() { co_return Ok{}; }
net::awaitable<TaskResult> returns_error() { co_return Unexpected{Error{"bind failed", {"why"}}}; }
net::awaitable<TaskResult> throws() {
  throw std::logic_error("internal check \"x\" failed");
  co_return Ok{};
}
net::awaitable<TaskResult> sleeps_forever() {
  net::steady_timer t(co_await net::this_coro::executor, 24h);
  co_await t.async_wait(net::use_awaitable);
  co_return Ok{};
}
net::awaitable<TaskResult> cancelled() {
  // What use_awaitable throws for an operation cancelled under the task.
  throw boost::system::system_error(net::error::operation_aborted);
  co_return Ok{};
}

TaskEnd run_guarded(std::string_view name, net::awaitable<TaskResult> task) {
  net::io_context ioc;
  TaskEnd got;
  net::co_spawn(ioc, guarded(name, std::move(task)),
                [&](std::exception_ptr, TaskEnd end) { got = std::move(end); });
  ioc.run_for(5s);
  return got;
}

TEST(Guarded, EveryEndIsAValue) {
  const TaskEnd ok = run_guarded("upstream", returns_ok());
  EXPECT_EQ(ok.task, "upstream");
  ASSERT_TRUE(ok.result);
  EXPECT_TRUE(*ok.result);

  const TaskEnd err = run_guarded("ipc_server", returns_error());
  ASSERT_TRUE(err.result);
  ASSERT_FALSE(*err.result);
  EXPECT_EQ(err.result->error().message, "bind failed");

  const TaskEnd panic = run_guarded("metrics", throws());
  EXPECT_FALSE(panic.result);
  EXPECT_EQ(panic.failure, "task panicked with message \"internal check \\\"x\\\" failed\"");

  const TaskEnd cancel = run_guarded("metrics", cancelled());
  EXPECT_FALSE(cancel.result);
  EXPECT_EQ(cancel.failure, "task was cancelled");
}

TEST(Supervisor, FirstEndStopsTheWaitAndAbandonsTheRest) {
  for (const unsigned threads : {1u, 4u}) {
    net::io_context ioc;
    Supervisor supervisor(ioc);
    supervisor.start("upstream", sleeps_forever());
    supervisor.start("ipc_server", throws());
    supervisor.start("metrics", sleeps_forever());
    const Outcome outcome = supervisor.wait(threads);
    ASSERT_TRUE(outcome.task_end);
    EXPECT_EQ(outcome.task_end->task, "ipc_server");
    EXPECT_FALSE(outcome.task_end->result);
  }
}

}  // namespace
}  // namespace driftwire
