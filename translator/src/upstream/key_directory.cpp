/*
 * Fetches accounts' signing keys by coroutine and puts each outcome in the key cache. resolve
 * starts a fetch when the bounds allow it and queues the DID otherwise; the fetch stores its key
 * or its failure, finish gives the room back and starts waiting DIDs, and the callback is told
 * last. All of this works on one State, and each running fetch holds a reference to it, so State
 * can outlive the KeyDirectory. The counters and sets have no lock, so every call must come from
 * the executor's single thread.
 */
#include "upstream/key_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/http_url.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "driftwire/verify/did_document.hpp"
#include "upstream/did_fetch.hpp"
#include "upstream/tls_client.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;

// Fetches in flight: in all, and per did:web host (the configured directory
// is the operator's choice and takes the whole budget).
constexpr std::size_t kMaxInFlight = 32;
constexpr std::size_t kMaxInFlightPerHost = 4;
constexpr std::chrono::minutes kFailureTtl{1};

// Transparent, so the sets and maps here can be searched with a string_view without building a
// std::string.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using NameSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

}  // namespace

struct KeyDirectory::State {
  State(net::any_io_executor ex, const VerifySettings& settings)
      : executor(std::move(ex)),
        plc(*parse_http_url(settings.plc_url)),
        web_authority_for_tests(settings.did_web_authority_for_tests),
        cache(settings.key_cache_entries, std::chrono::seconds(settings.key_cache_ttl_secs),
              kFailureTtl) {}

  net::any_io_executor executor;
  HttpUrl plc;
  std::string web_authority_for_tests;
  KeyCache cache;
  std::unique_ptr<net::ssl::context> tls;  // made at the first https fetch
  // A DID is in at most one of in_flight and queued_names, since resolve checks both before
  // adding. queued_names mirrors queued for quick lookup, so the two must change together.
  NameSet in_flight;
  NameSet queued_names;
  std::deque<std::string> queued;
  // Holds only hosts with a running fetch; finish erases a count that reaches zero, which keeps
  // the map from growing with every host ever seen.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> per_host;
  std::function<void()> resolved;

  // The host a DID's fetch is bounded under; empty for the directory's.
  static std::string_view web_host(std::string_view did) {
    constexpr std::string_view kWeb = "did:web:";
    return did.starts_with(kWeb) ? did.substr(kWeb.size()) : std::string_view{};
  }

  // With 4 fetches running for did:web:example.com a fifth for that host is refused, while a DID
  // of another host or of the directory still passes as long as fewer than 32 run in all.
  bool has_room_for(std::string_view did) const {
    if (in_flight.size() >= kMaxInFlight) return false;
    const std::string_view host = web_host(did);
    if (host.empty()) return true;
    const auto it = per_host.find(host);
    return it == per_host.end() || it->second < kMaxInFlightPerHost;
  }

  // Counts the fetch before spawning it, so the bounds hold for the next caller at once. The
  // counting must also come before did is moved away, because host is a view into it.
  void start(const std::shared_ptr<State>& self, std::string did) {
    if (const std::string_view host = web_host(did); !host.empty()) ++per_host[std::string(host)];
    in_flight.insert(did);
    net::co_spawn(executor, fetch(self, std::move(did)), net::detached);
  }

  // Undoes what start counted, then hands the freed room to the queue. Whatever stays queued lacks
  // room because of fetches still running, so a later finish will look at it again.
  void finish(const std::shared_ptr<State>& self, const std::string& did) {
    if (const std::string_view host = web_host(did); !host.empty()) {
      const auto it = per_host.find(host);
      if (it != per_host.end() && --it->second == 0) per_host.erase(it);
    }
    in_flight.erase(did);
    // The first waiting fetches that now have room.
    for (auto it = queued.begin(); it != queued.end() && in_flight.size() < kMaxInFlight;) {
      // A DID whose host is full keeps its place without holding up those behind it. start does
      // not touch queued, so the iterator that erase returned stays valid.
      if (!has_room_for(*it)) {
        ++it;
        continue;
      }
      std::string next = std::move(*it);
      it = queued.erase(it);
      queued_names.erase(next);
      start(self, std::move(next));
    }
  }

  // Takes self by value: the coroutine frame then owns a reference that keeps State alive across
  // the awaits.
  static net::awaitable<void> fetch(std::shared_ptr<State> self, std::string did) {
    // Whatever happens, the outcome is stored: frames wait for it.
    Result<verify::PublicKey, std::string> key = Unexpected{std::string("resolution failed")};
    // An exception that escaped would skip finish and leave the DID in in_flight, after which
    // resolve would ignore it for good.
    try {
      key = co_await self->fetch_key(did);
    } catch (const std::exception& e) {
      key = Unexpected{std::string(e.what())};
    }
    // Read after the fetch, so the stored time is that of the outcome and not of the start.
    const auto now = KeyCache::Clock::now();
    if (key) {
      metrics::key_resolutions(metrics::KeyResolution::kOk).add();
      self->cache.store(did, std::move(*key), now);
    } else {
      metrics::key_resolutions(metrics::KeyResolution::kFailed).add();
      DW_LOG(log::Level::kDebug, log::kTargetUpstream, "key resolution failed",
             {{"did", log::Str{did}}, {"err", log::Text{key.error()}}});
      self->cache.store(did, std::nullopt, now);
    }
    // Comes before the callback, so that inside it resolving(did) is already false and the DID can
    // be resolved again.
    self->finish(self, did);
    if (self->resolved) self->resolved();
  }

  net::awaitable<Result<verify::PublicKey, std::string>> fetch_key(const std::string& did) {
    const auto source = document_source(did, plc, web_authority_for_tests);
    if (!source) co_return Unexpected{source.error()};
    // Made once and kept for later fetches. Nothing is awaited between the test and the
    // assignment, so two fetches cannot both make a context and replace one that is in use.
    if (source->tls && !tls) {
      auto made = make_tls_context();
      if (!made) co_return Unexpected{made.error().message};
      tls = std::move(*made);
    }
    const auto document = co_await fetch_did_document(*source, tls.get());
    if (!document) co_return Unexpected{document.error()};
    auto key = verify::atproto_key_from_did_document(*document, did);
    if (!key) co_return Unexpected{std::string(key.error())};
    co_return std::move(*key);
  }
};

KeyDirectory::KeyDirectory(net::any_io_executor executor, const VerifySettings& settings)
    : state_(std::make_shared<State>(std::move(executor), settings)) {}

// Running fetches go on and store into the State they hold, but no longer call back into an owner
// that may be gone.
KeyDirectory::~KeyDirectory() { state_->resolved = nullptr; }

KeyCache& KeyDirectory::cache() noexcept { return state_->cache; }

void KeyDirectory::resolve(std::string_view did) {
  if (resolving(did)) return;
  // Lack of room means that some fetch is running, and its finish will look at the queue, so a
  // queued DID needs no timer to be started.
  if (state_->has_room_for(did)) {
    state_->start(state_, std::string(did));
  } else {
    state_->queued.emplace_back(did);
    state_->queued_names.emplace(did);
  }
}

bool KeyDirectory::resolving(std::string_view did) const {
  return state_->in_flight.contains(did) || state_->queued_names.contains(did);
}

void KeyDirectory::on_resolved(std::function<void()> callback) {
  state_->resolved = std::move(callback);
}

}  // namespace driftwire
