// Per-address caps on the WebSocket endpoint's connections: how many may
// wait for their upgrade and how many may be subscribers, for each client
// address. An IPv4-mapped IPv6 address counts as its IPv4 address, and an
// IPv6 address by its /64 network, since one host commonly holds the whole
// /64. Addresses listed as unlimited (a reverse proxy on the same machine)
// are exempt. Thread-safe: connections live on many threads.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace driftwire {

// The key a client address is counted under: 4 bytes of IPv4, or the first
// 8 bytes of an IPv6 address, with a family byte in front.
using AddressKey = std::array<std::uint8_t, 9>;
AddressKey address_key(const boost::asio::ip::address& address);

// The address itself, an IPv4-mapped IPv6 address as IPv4.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

class AddressCaps : public std::enable_shared_from_this<AddressCaps> {
 public:
  enum class Kind { kPending, kSubscriber };

  // One connection counted under its address until destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : caps_(std::move(other.caps_)),
          key_(other.key_),
          kind_(other.kind_),
          granted_(std::exchange(other.granted_, false)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        reset();
        caps_ = std::move(other.caps_);
        key_ = other.key_;
        kind_ = other.kind_;
        granted_ = other.granted_;
        other.granted_ = false;
      }
      return *this;
    }
    ~Lease() { reset(); }
    // False when the address was at its cap.
    explicit operator bool() const noexcept { return granted_; }
    void reset() noexcept;

   private:
    friend class AddressCaps;
    std::shared_ptr<AddressCaps> caps_;  // null for an unlimited address
    AddressKey key_{};
    Kind kind_ = Kind::kPending;
    bool granted_ = false;
  };

  AddressCaps(std::uint64_t max_pending, std::uint64_t max_subscribers,
              std::vector<boost::asio::ip::address> unlimited);

  // A granted lease, or one that is not when `peer`'s count of `kind` is at
  // its cap. An unlimited address is always granted and never counted.
  Lease take(const boost::asio::ip::address& peer, Kind kind);

  // How many connections of `kind` are counted under `peer`'s key.
  std::uint64_t count(const boost::asio::ip::address& peer, Kind kind) const;

 private:
  struct Counts {
    std::uint64_t pending = 0;
    std::uint64_t subscribers = 0;
  };
  struct KeyHash {
    std::size_t operator()(const AddressKey& key) const noexcept;
  };

  void give_back(const AddressKey& key, Kind kind) noexcept;

  const std::uint64_t max_pending_;
  const std::uint64_t max_subscribers_;
  const std::vector<boost::asio::ip::address> unlimited_;
  mutable std::mutex mutex_;
  std::unordered_map<AddressKey, Counts, KeyHash> counts_;  // only addresses with a connection
};

}  // namespace driftwire
