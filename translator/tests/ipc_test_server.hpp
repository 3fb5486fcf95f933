// An IPC server running on its own io threads for tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outputs/ipc/ipc_server.hpp"

namespace driftwire::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

// run_ipc_server on two io threads, for at most 30 s.
class Server {
 public:
  Server(std::string path, std::size_t capacity)
      : path_(path), sender_(make_event_channel(capacity)) {
    net::co_spawn(ioc_, run(this, std::move(path)), net::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run_for(30s); });
  }
  ~Server() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  const EventSender& sender() const { return sender_; }

  // The server's end, or nullopt while it is still running after `wait`.
  std::optional<TaskResult> end(std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return result_.has_value(); });
    return result_;
  }

  // True once the socket is there to connect to (the server binds and
  // listens in one step), so that a client started now finds it.
  bool wait_listening() {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (std::filesystem::is_socket(path_)) return true;
    }
    return false;
  }

  // True once exactly `n` subscribers hold a receiver.
  bool wait_receivers(std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (sender_.receiver_count() == n) return true;
    }
    return false;
  }

 private:
  static net::awaitable<void> run(Server* self, std::string path) {
    TaskResult r = co_await run_ipc_server(std::move(path), self->sender_);
    std::lock_guard lock(self->mu_);
    self->result_.emplace(std::move(r));
    self->cv_.notify_all();
  }

  std::string path_;
  EventSender sender_;  // outlives the io_context and every task on it
  net::io_context ioc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TaskResult> result_;
  std::vector<std::thread> threads_;
};

}  // namespace driftwire::test
