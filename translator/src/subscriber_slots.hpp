// The bounded number of WebSocket subscribers: a slot is taken before the
// upgrade and given back when the subscriber's session ends, whichever thread
// that happens on. The connected-subscribers gauge follows the slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "metrics.hpp"

namespace driftwire {

class SubscriberSlots : public std::enable_shared_from_this<SubscriberSlots> {
 public:
  // Holds one slot until destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept = default;
    ~Lease() {
      if (slots_) slots_->give_back();
    }
    explicit operator bool() const noexcept { return slots_ != nullptr; }

   private:
    friend class SubscriberSlots;
    explicit Lease(std::shared_ptr<SubscriberSlots> slots) : slots_(std::move(slots)) {}
    std::shared_ptr<SubscriberSlots> slots_;
  };

  explicit SubscriberSlots(std::uint64_t max) : max_(max) {}

  // A lease, or an empty one when every slot is taken.
  Lease take() {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used >= max_) return Lease{};
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    metrics::websocket_subscribers().add(1);
    return Lease(shared_from_this());
  }

  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  void give_back() noexcept {
    used_.fetch_sub(1, std::memory_order_relaxed);
    metrics::websocket_subscribers().add(-1);
  }

  const std::uint64_t max_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace driftwire
