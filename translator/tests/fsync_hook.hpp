// Every fsync(2) of the test program passes through this hook (the program is
// linked with --wrap=fsync), so that tests can see which files a write made
// durable, and in what order, and can make the sync of directories fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace driftwire::test {

struct FsyncCall {
  std::string path;  // what the descriptor names, as /proc/self/fd shows it
  bool directory = false;
};

// Records the calls made while it lives; with `directory_error` set, the
// sync of a directory fails with that errno instead of running. `on_call`
// runs inside each recorded call, before it completes.
class FsyncRecorder {
 public:
  explicit FsyncRecorder(int directory_error = 0,
                         std::function<void(const FsyncCall&)> on_call = {});
  ~FsyncRecorder();
  FsyncRecorder(const FsyncRecorder&) = delete;
  FsyncRecorder& operator=(const FsyncRecorder&) = delete;

  std::vector<FsyncCall> calls() const;
};

// Holds every fsync(2) of the test program (a disk that stalls) until
// released. While one is held, every other fsync waits behind it.
class FsyncStall {
 public:
  FsyncStall() = default;
  ~FsyncStall() { release(); }
  FsyncStall(const FsyncStall&) = delete;
  FsyncStall& operator=(const FsyncStall&) = delete;

  // Whether an fsync is held now, or came and went since the release; false
  // when none came within `limit`.
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, limit, [this] { return held_ > 0; });
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    seen_.notify_all();
  }

  // The calls made so far; only once released (a held call keeps the hook).
  std::vector<FsyncCall> calls() const { return recorder_.calls(); }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    ++held_;
    seen_.notify_all();
    seen_.wait(lock, [this] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable seen_;
  int held_ = 0;
  bool released_ = false;
  FsyncRecorder recorder_{0, [this](const FsyncCall&) { hold(); }};  // last: goes first
};

}  // namespace driftwire::test
