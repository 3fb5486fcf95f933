#include "name_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <thread>

namespace driftwire {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// What the lookup thread and the waiting coroutine share. Once the coroutine
// is gone (finished, or destroyed with its event loop), `abandoned` is set and
// the thread touches nothing of it.
struct Lookup {
  std::mutex mutex;
  bool abandoned = false;
  bool finished = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  net::steady_timer* wake = nullptr;
};

}  // namespace

net::awaitable<LookupResult> look_up(std::string host, std::string port) {
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer wake(executor, net::steady_timer::time_point::max());
  auto lookup = std::make_shared<Lookup>();
  lookup->wake = &wake;
  struct Abandon {
    Lookup& lookup;
    ~Abandon() {
      const std::lock_guard lock(lookup.mutex);
      lookup.abandoned = true;
    }
  } abandon{*lookup};

  std::thread([lookup, executor, host = std::move(host), port = std::move(port)] {
    // The synchronous lookup calls getaddrinfo on this thread; the local
    // event loop starts no thread of its own.
    net::io_context own;
    tcp::resolver resolver(own);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    const std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) return;
    lookup->ec = ec;
    lookup->results = std::move(results);
    lookup->finished = true;
    net::post(executor, [lookup] {
      const std::lock_guard lock(lookup->mutex);
      if (!lookup->abandoned) lookup->wake->cancel();
    });
  }).detach();

  for (;;) {
    {
      const std::lock_guard lock(lookup->mutex);
      if (lookup->finished) {
        if (lookup->ec) co_return Unexpected{lookup->ec};
        co_return std::move(lookup->results);
      }
    }
    co_await wake.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace driftwire
