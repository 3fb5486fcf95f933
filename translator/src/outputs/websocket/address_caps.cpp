/*
 * Counts connections per client address and hands out leases that give their count back when reset
 * or destroyed. take and count reduce an address to the same key, and the counts sit in one map
 * behind a mutex. A counted lease holds a shared_ptr to its AddressCaps, which therefore outlives
 * it; for that, the object must be owned by a shared_ptr before take is called.
 */
#include "outputs/websocket/address_caps.hpp"

#include <algorithm>
#include <cstring>

namespace driftwire {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

AddressKey address_key(const ip::address& address) {
  const ip::address a = unmapped(address);
  AddressKey key{};
  if (a.is_v4()) {
    key[0] = 4;
    const auto bytes = a.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else {
    key[0] = 6;
    const auto bytes = a.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);
  }
  return key;
}

std::size_t AddressCaps::KeyHash::operator()(const AddressKey& key) const noexcept {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const std::uint8_t b : key) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

void AddressCaps::Lease::reset() noexcept {
  // The count goes back before caps_ is dropped, since this may be the last reference. A second
  // reset finds granted_ false and does nothing, so no count is returned twice.
  if (granted_ && caps_) caps_->give_back(key_, kind_);
  caps_.reset();
  granted_ = false;
}

AddressCaps::AddressCaps(std::uint64_t max_pending, std::uint64_t max_subscribers,
                         std::vector<ip::address> unlimited)
    : max_pending_(max_pending), max_subscribers_(max_subscribers), unlimited_([&] {
        for (ip::address& a : unlimited) a = unmapped(a);
        return std::move(unlimited);
      }()) {}

AddressCaps::Lease AddressCaps::take(const ip::address& peer, Kind kind) {
  Lease lease;
  lease.kind_ = kind;
  const ip::address a = unmapped(peer);
  if (std::find(unlimited_.begin(), unlimited_.end(), a) != unlimited_.end()) {
    lease.granted_ = true;  // not counted: caps_ stays null
    return lease;
  }
  lease.key_ = address_key(a);
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[lease.key_];
  std::uint64_t& n = kind == Kind::kPending ? counts.pending : counts.subscribers;
  const std::uint64_t max = kind == Kind::kPending ? max_pending_ : max_subscribers_;
  if (n >= max) {
    // Both counts are zero only when the cap is 0 and the lookup above has just inserted the
    // entry; left in place, refused addresses would pile up in the map.
    if (counts.pending == 0 && counts.subscribers == 0) counts_.erase(lease.key_);
    return lease;
  }
  ++n;
  lease.caps_ = shared_from_this();
  lease.granted_ = true;
  return lease;
}

std::uint64_t AddressCaps::count(const ip::address& peer, Kind kind) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(address_key(peer));
  if (it == counts_.end()) return 0;
  return kind == Kind::kPending ? it->second.pending : it->second.subscribers;
}

void AddressCaps::give_back(const AddressKey& key, Kind kind) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(key);
  if (it == counts_.end()) return;
  Counts& counts = it->second;
  --(kind == Kind::kPending ? counts.pending : counts.subscribers);
  if (counts.pending == 0 && counts.subscribers == 0) counts_.erase(it);
}

}  // namespace driftwire
