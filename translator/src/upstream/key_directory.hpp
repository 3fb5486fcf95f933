// Where the upstream gets accounts' signing keys: a cache in front of the
// accounts' DID documents, fetched on the upstream's own event loop (never
// blocking it) with a bound on fetches in flight, in total and per did:web
// host. Lives as long as the upstream task, across connections. One thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "upstream/key_cache.hpp"
#include "upstream/upstream_settings.hpp"

namespace driftwire {

class KeyDirectory {
 public:
  // `settings.plc_url` must be a valid http(s) URL (the configuration checks it).
  KeyDirectory(boost::asio::any_io_executor executor, const VerifySettings& settings);
  ~KeyDirectory();
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;

  KeyCache& cache() noexcept;

  // Starts fetching `did`'s key (its outcome goes to the cache) unless a fetch
  // of it is already under way or waiting for room.
  void resolve(std::string_view did);
  bool resolving(std::string_view did) const;

  // Called on the executor after each fetch has stored its outcome; empty to
  // stop being told.
  void on_resolved(std::function<void()> callback);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace driftwire
