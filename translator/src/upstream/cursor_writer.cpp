#include "upstream/cursor_writer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/logging.hpp"
#include "base/no_throw.hpp"

namespace driftwire {

namespace net = boost::asio;

// Shared by the writer and the jobs it posts to the blocking pool, which may
// outlive it. The pool's side never posts back to the upstream's loop (which
// may be gone at shutdown): it marks the eventfd instead.
struct CursorWriter::State {
  struct Request {
    Cursor value = 0;
    Flush flush = Flush::kPeriodic;
  };

  State(std::string p, net::any_io_executor b, int fd)
      : path(std::move(p)), blocking(std::move(b)), idle_fd(fd) {}

  const std::string path;
  const net::any_io_executor blocking;
  const int idle_fd;  // written (under `mu`, while not closed) when the writes go idle

  std::mutex mu;
  std::condition_variable write_done;
  std::optional<Request> waiting;  // the newest value asked for, not started yet
  bool running = false;            // a job is posted or writing
  bool writing = false;
  bool closed = false;            // the writer is gone: nothing starts any more
  std::optional<Cursor> newest;   // the newest value asked for
  bool newest_failed = false;     // ... and its write failed
  std::optional<Cursor> written;  // the last value written, not yet told to the file
};

namespace {

int open_eventfd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

void report(CursorWriter::Flush flush, Cursor value, const Result<Ok, Error>& written) {
  if (written) {
    if (flush == CursorWriter::Flush::kPeriodic)
      DW_LOG(log::Level::kDebug, log::kTargetUpstream, "cursor flushed",
             {{"seq", std::int64_t{value}}});
    return;
  }
  DW_LOG(log::Level::kError, log::kTargetUpstream,
         flush == CursorWriter::Flush::kFinal ? "final cursor flush failed" : "cursor flush failed",
         {{"err", log::Text{written.error().message}}});
}

// Writes and logs the outcome; true when the write succeeded. Never
// throws: a job that ended by an exception would leave the writer waiting
// for a write that never finishes.
bool write_and_report(const std::string& path, Cursor value, CursorWriter::Flush flush) noexcept {
  try {
    const auto written = write_cursor(path, value);
    report(flush, value, written);
    return written.has_value();
  } catch (const std::exception& e) {
    report(flush, value, Unexpected{Error{e.what(), {}}});
  } catch (...) {
    report(flush, value, Unexpected{Error{"unknown failure", {}}});
  }
  return false;
}

}  // namespace

CursorWriter::CursorWriter(CursorFile& file, const net::any_io_executor& home,
                           net::any_io_executor blocking)
    : file_(file), idle_signal_(home) {
  const int fd = open_eventfd();
  idle_signal_.assign(fd);
  state_ = std::make_shared<State>(file.path(), std::move(blocking), fd);
}

CursorWriter::~CursorWriter() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->waiting.reset();
  state_->write_done.wait(lock, [this] { return !state_->writing; });
}

void CursorWriter::write(Cursor value, Flush flush) {
  std::unique_lock lock(state_->mu);
  state_->waiting = State::Request{value, flush};
  state_->newest = value;
  state_->newest_failed = false;
  if (state_->running) return;  // the job under way takes it next
  state_->running = true;
  lock.unlock();
  net::post(state_->blocking, [s = state_] { run_writes(s); });
}

bool CursorWriter::holds(Cursor value) const {
  std::lock_guard lock(state_->mu);
  return state_->newest == value && !state_->newest_failed;
}

net::awaitable<void> CursorWriter::settle() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->running) {
        if (const auto value = std::exchange(state_->written, std::nullopt)) file_.remember(*value);
        co_return;
      }
    }
    auto [ec] = co_await idle_signal_.async_wait(net::posix::descriptor_base::wait_read, kNoThrow);
    if (ec) co_return;  // the loop is going away
    std::uint64_t signals = 0;
    (void)!::read(idle_signal_.native_handle(), &signals, sizeof signals);  // re-arms it
  }
}

// The lock is never held across the disk work.
void CursorWriter::run_writes(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  while (!s->closed && s->waiting) {
    const State::Request request = *std::exchange(s->waiting, std::nullopt);
    s->writing = true;
    lock.unlock();
    const bool written = write_and_report(s->path, request.value, request.flush);
    lock.lock();
    s->writing = false;
    if (written) {
      s->written = request.value;
    } else if (!s->waiting) {
      s->newest_failed = true;  // nothing newer asked for: the next flush tries again
    }
    s->write_done.notify_all();
  }
  s->running = false;
  if (!s->closed) {
    const std::uint64_t one = 1;
    (void)!::write(s->idle_fd, &one, sizeof one);
  }
}

}  // namespace driftwire
