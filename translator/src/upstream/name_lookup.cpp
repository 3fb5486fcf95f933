#include "upstream/name_lookup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/no_throw.hpp"

namespace driftwire {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// What the lookup thread and the waiting coroutine share. The thread never
// touches the event loop (which may be gone by the time it finishes): it
// signals through an eventfd of its own, which the coroutine watches through
// a duplicate, so each side closes only its own descriptor.
struct Lookup {
  std::mutex mutex;
  bool finished = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Lookup() {
    if (done_fd >= 0) ::close(done_fd);
  }
};

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

net::awaitable<LookupResult> look_up(std::string host, std::string port) {
  auto lookup = std::make_shared<Lookup>();
  if (lookup->done_fd < 0) co_return Unexpected{last_error()};
  const int watched = ::dup(lookup->done_fd);
  if (watched < 0) co_return Unexpected{last_error()};
  net::posix::stream_descriptor done(co_await net::this_coro::executor, watched);

  std::thread([lookup, host = std::move(host), port = std::move(port)] {
    // The synchronous lookup calls getaddrinfo on this thread; the local
    // event loop starts no thread of its own.
    net::io_context own;
    tcp::resolver resolver(own);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    {
      const std::lock_guard lock(lookup->mutex);
      lookup->ec = ec;
      lookup->results = std::move(results);
      lookup->finished = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(lookup->done_fd, &one, sizeof one);
  }).detach();

  for (;;) {
    {
      const std::lock_guard lock(lookup->mutex);
      if (lookup->finished) {
        if (lookup->ec) co_return Unexpected{lookup->ec};
        co_return std::move(lookup->results);
      }
    }
    co_await done.async_wait(net::posix::descriptor_base::wait_read, kNoThrow);
  }
}

}  // namespace driftwire
