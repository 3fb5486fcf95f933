// A bounded count shared between threads: a slot is taken for something held
// (a descriptor, a connection, a subscriber) and given back when the lease
// taking it is destroyed, on whatever thread that happens. An optional gauge
// follows the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/metrics.hpp"

namespace driftwire {

class SlotCounter : public std::enable_shared_from_this<SlotCounter> {
 public:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  // Holds one slot until destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        reset();
        counter_ = std::move(other.counter_);
      }
      return *this;
    }
    ~Lease() { reset(); }
    explicit operator bool() const noexcept { return counter_ != nullptr; }
    void reset() noexcept {
      if (counter_) counter_->give_back();
      counter_.reset();
    }

   private:
    friend class SlotCounter;
    explicit Lease(std::shared_ptr<SlotCounter> counter) : counter_(std::move(counter)) {}
    std::shared_ptr<SlotCounter> counter_;
  };

  explicit SlotCounter(std::uint64_t max, metrics::Gauge* gauge = nullptr)
      : max_(max), gauge_(gauge) {}

  // A lease, or an empty one when every slot is taken.
  Lease take() {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used >= max_) return Lease{};
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    if (gauge_) gauge_->add(1);
    return Lease(shared_from_this());
  }

  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::uint64_t max() const noexcept { return max_; }

 private:
  void give_back() noexcept {
    used_.fetch_sub(1, std::memory_order_relaxed);
    if (gauge_) gauge_->add(-1);
  }

  const std::uint64_t max_;
  metrics::Gauge* const gauge_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace driftwire
