// Every fsync(2) of the test program passes through this hook (the program is
// linked with --wrap=fsync), so that tests can see which files a write made
// durable, and in what order, and can make the sync of directories fail.
#pragma once

#include <functional>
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

}  // namespace driftwire::test
