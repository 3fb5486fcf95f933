// The signing keys of accounts, as read from their DID documents: parsed keys
// (not documents) for a time, and failed resolutions for a minute, so that an
// account whose directory is down is not asked again for every commit.
// Bounded in entries: the oldest entry goes first. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "driftwire/verify/public_key.hpp"

namespace driftwire {

class KeyCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::optional<verify::PublicKey> key;  // nothing: the resolution failed
    Clock::time_point fetched;
    Clock::time_point expires;
    // When a failed signature last sent this account's key to be fetched
    // again; kept across the entries of one account.
    std::optional<Clock::time_point> refetched;
  };

  KeyCache(std::size_t max_entries, Clock::duration key_ttl, Clock::duration failure_ttl);

  // The live entry of `did` at `now`; null when there is none (an expired one
  // is dropped here).
  const Entry* find(std::string_view did, Clock::time_point now);

  // Stores what a resolution of `did` gave at `now`, replacing its entry.
  void store(std::string_view did, std::optional<verify::PublicKey> key, Clock::time_point now);

  // Drops `did`'s entry (its identity changed). Keeps when it was refetched.
  void forget(std::string_view did);

  // Notes that a failed signature sent `did`'s key to be fetched again.
  void note_refetch(std::string_view did, Clock::time_point now);
  // Whether a failed signature may send `did`'s key to be fetched again at
  // `now`: at most once a minute.
  bool may_refetch(std::string_view did, Clock::time_point now) const;

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Slot {
    Entry entry;
    std::list<std::string>::iterator order;
  };

  void erase(std::unordered_map<std::string, Slot, Hash, std::equal_to<>>::iterator it);
  void publish_size() const;

  std::size_t max_entries_;
  Clock::duration key_ttl_;
  Clock::duration failure_ttl_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> entries_;
  std::list<std::string> order_;  // oldest first
  // Refetches of accounts whose entry went: bounded like the entries.
  std::unordered_map<std::string, Clock::time_point, Hash, std::equal_to<>> refetched_;
};

}  // namespace driftwire
