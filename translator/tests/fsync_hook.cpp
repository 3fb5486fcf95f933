// The fsync(2) wrapper behind FsyncRecorder.
#include "fsync_hook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

// With --wrap=fsync the linker sends calls of fsync to __wrap_fsync and resolves this name to the
// real function.
extern "C" int __real_fsync(int fd);

namespace driftwire::test {
namespace {

struct State {
  std::mutex mu;
  bool recording = false;
  int directory_error = 0;
  std::function<void(const FsyncCall&)> on_call;
  std::vector<FsyncCall> calls;
};

// Built on first use, so an fsync during static initialization finds it ready.
State& state() {
  static State s;
  return s;
}

}  // namespace

// All recorders share one state: a new one replaces the settings of the one before and clears its
// calls.
FsyncRecorder::FsyncRecorder(int directory_error, std::function<void(const FsyncCall&)> on_call) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.recording = true;
  s.directory_error = directory_error;
  s.on_call = std::move(on_call);
  s.calls.clear();
}

FsyncRecorder::~FsyncRecorder() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.recording = false;
  s.directory_error = 0;
  s.on_call = nullptr;
}

std::vector<FsyncCall> FsyncRecorder::calls() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

}  // namespace driftwire::test

extern "C" int __wrap_fsync(int fd) {
  using driftwire::test::FsyncCall;
  auto& s = driftwire::test::state();
  {
    // Held while on_call runs, so a callback that syncs or asks for calls() would deadlock. The
    // real fsync runs after it is released.
    std::lock_guard lock(s.mu);
    if (s.recording) {
      FsyncCall call;
      std::error_code ec;
      // An unreadable link leaves the path empty instead of throwing.
      call.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      struct stat st;
      call.directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      s.calls.push_back(call);
      if (s.on_call) s.on_call(call);
      // The call is already recorded here, so a sync made to fail still shows up in calls().
      if (call.directory && s.directory_error != 0) {
        errno = s.directory_error;
        return -1;
      }
    }
  }
  return __real_fsync(fd);
}
