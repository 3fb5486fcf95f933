// Runs a program as a child process for end-to-end tests: standard error to a
// file, standard output to a file (read whole, as often as needed) or to a
// pipe (read as it comes, and closable, as `| head -1` closes it), and a
// bounded wait for its exit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace driftwire::test {

class Child {
 public:
  enum class Stdout { kFile, kPipe };

  // Starts `program` with `args` in the directory `dir`, where standard error
  // goes to stderr.txt (and, with Stdout::kFile, standard output to
  // stdout.txt). The environment is the test's own without DRIFTWIRE_* and
  // NO_COLOR, plus `env`.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
        Stdout output = Stdout::kFile)
      : out_path_(dir / "stdout.txt"), err_path_(dir / "stderr.txt") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("DRIFTWIRE_") || entry.starts_with("NO_COLOR=")) continue;
      env_strings.emplace_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out = -1;
    if (output == Stdout::kPipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return;
      stdout_fd_ = ends[0];
      out = ends[1];
    } else {
      out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdout();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Stdout::kFile: waits until standard output contains `needle`; false on
  // time-out or exit.
  bool wait_for_output(std::string_view needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(needle) != std::string::npos) return true;
      if (!reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          status_ = status;
          return out().find(needle) != std::string::npos;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status, or nullopt when the process has not ended in time (it is
  // then killed) or ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = reaped_ ? pid_ : ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        if (!reaped_) status_ = status;
        reaped_ = true;
        if (WIFEXITED(status_)) return WEXITSTATUS(status_);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        status_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
  }

  // Stdout::kFile: standard output so far.
  std::string out() const { return file_text(out_path_); }
  std::string err() const { return file_text(err_path_); }

  // Stdout::kPipe: the read end, one line of it (without the newline; empty
  // at its end or after 5 s without one), the rest of it until the child
  // closes it (5 s at most), and closing it.
  int stdout_fd() const { return stdout_fd_; }
  std::string read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(stdout_fd_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  std::string read_all() {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close_stdout() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int stdout_fd_ = -1;
  std::filesystem::path out_path_, err_path_;
};

}  // namespace driftwire::test
