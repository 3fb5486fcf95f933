/*
 * Remembers key lookups by DID, failed ones included, within a size bound and with separate
 * lifetimes for keys and failures. entries_ holds the slots and order_ their DIDs from oldest
 * stored to newest; both change together. refetched_ keeps an account's refetch time while it has
 * no entry, so that store can put it back.
 */
#include "upstream/key_cache.hpp"

#include "base/metrics.hpp"

namespace driftwire {
namespace {

constexpr std::chrono::minutes kRefetchInterval{1};

}  // namespace

// At least one entry, since with zero the eviction loop in store would go on to read the front of
// an empty order_.
KeyCache::KeyCache(std::size_t max_entries, Clock::duration key_ttl, Clock::duration failure_ttl)
    : max_entries_(max_entries == 0 ? 1 : max_entries),
      key_ttl_(key_ttl),
      failure_ttl_(failure_ttl) {}

// A non-null result may still hold no key: that is a remembered failure. The pointer is good only
// until the entry is erased.
const KeyCache::Entry* KeyCache::find(std::string_view did, Clock::time_point now) {
  const auto it = entries_.find(did);
  if (it == entries_.end()) return nullptr;
  if (now >= it->second.entry.expires) {
    erase(it);
    publish_size();
    return nullptr;
  }
  return &it->second.entry;
}

void KeyCache::store(std::string_view did, std::optional<verify::PublicKey> key,
                     Clock::time_point now) {
  std::optional<Clock::time_point> refetched;
  // The old entry goes before the eviction loop, so replacing one in a full cache pushes out no
  // other account.
  if (auto it = entries_.find(did); it != entries_.end()) {
    refetched = it->second.entry.refetched;
    erase(it);
  } else if (auto r = refetched_.find(did); r != refetched_.end()) {
    refetched = r->second;
    refetched_.erase(r);
  }
  while (entries_.size() >= max_entries_) erase(entries_.find(order_.front()));
  const Clock::duration ttl = key ? key_ttl_ : failure_ttl_;
  order_.emplace_back(did);
  entries_.emplace(std::string(did),
                   Slot{Entry{std::move(key), now, now + ttl, refetched}, std::prev(order_.end())});
  publish_size();
}

void KeyCache::forget(std::string_view did) {
  const auto it = entries_.find(did);
  if (it == entries_.end()) return;
  // Moves the refetch time out before the entry is erased; otherwise forgetting a key would also
  // lift the limit in may_refetch.
  if (const auto& when = it->second.entry.refetched) {
    if (refetched_.size() >= max_entries_) refetched_.clear();
    refetched_.insert_or_assign(std::string(did), *when);
  }
  erase(it);
  publish_size();
}

void KeyCache::note_refetch(std::string_view did, Clock::time_point now) {
  if (auto it = entries_.find(did); it != entries_.end()) {
    it->second.entry.refetched = now;
    return;
  }
  if (refetched_.size() >= max_entries_) refetched_.clear();
  refetched_.insert_or_assign(std::string(did), now);
}

bool KeyCache::may_refetch(std::string_view did, Clock::time_point now) const {
  std::optional<Clock::time_point> last;
  if (auto it = entries_.find(did); it != entries_.end()) {
    last = it->second.entry.refetched;
  } else if (auto r = refetched_.find(did); r != refetched_.end()) {
    last = r->second;
  }
  // After a refetch at 12:00:00, 12:00:59 is refused and 12:01:00 allowed.
  return !last || now - *last >= kRefetchInterval;
}

void KeyCache::erase(std::unordered_map<std::string, Slot, Hash, std::equal_to<>>::iterator it) {
  // order_ goes first because its iterator is stored in the slot that the next line destroys.
  order_.erase(it->second.order);
  entries_.erase(it);
}

void KeyCache::publish_size() const {
  metrics::key_cache_entries().set(static_cast<std::int64_t>(entries_.size()));
}

}  // namespace driftwire
