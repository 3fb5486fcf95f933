// An event as it is published to every output: its compact JSON and the few
// facts outputs read without parsing it (kind, time, id, did, collection, log
// position). Built once where events enter the channel, in one allocation,
// immutable from then on and shared read-only by every receiver.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "driftwire/core/event.hpp"

namespace driftwire {

// A firehose frame's seq, as the cursor file keeps it and a relay resumes from.
using Cursor = std::int64_t;

// Where an event comes from: its frame's seq, its position among the events
// that frame decoded to (before any filtering), and the relay that sent the
// frame (0, the first configured). The relay sending the frame again yields
// the same id, so outputs can recognise repeats.
struct EventId {
  std::int64_t seq = 0;
  std::uint32_t index = 0;
  std::uint16_t relay = 0;

  friend auto operator<=>(const EventId&, const EventId&) = default;
};

class PublishedEvent;

// How every output holds a published event: shared, read-only. The count
// lives in the event itself, so that an event is one allocation.
class PublishedEventPtr {
 public:
  constexpr PublishedEventPtr() noexcept = default;
  constexpr PublishedEventPtr(std::nullptr_t) noexcept {}
  PublishedEventPtr(const PublishedEventPtr& other) noexcept;
  PublishedEventPtr(PublishedEventPtr&& other) noexcept : event_(std::exchange(other.event_, {})) {}
  PublishedEventPtr& operator=(PublishedEventPtr other) noexcept {
    std::swap(event_, other.event_);
    return *this;
  }
  ~PublishedEventPtr();

  const PublishedEvent* get() const noexcept { return event_; }
  const PublishedEvent* operator->() const noexcept { return event_; }
  const PublishedEvent& operator*() const noexcept { return *event_; }
  explicit operator bool() const noexcept { return event_ != nullptr; }
  // How many pointers share the event (0 for none); for tests.
  std::uint32_t use_count() const noexcept;
  void reset() noexcept { PublishedEventPtr().swap(*this); }
  void swap(PublishedEventPtr& other) noexcept { std::swap(event_, other.event_); }

  friend bool operator==(const PublishedEventPtr&, const PublishedEventPtr&) = default;
  friend bool operator==(const PublishedEventPtr& p, std::nullptr_t) noexcept { return !p; }

 private:
  friend class PublishedEvent;
  explicit PublishedEventPtr(PublishedEvent* adopted) noexcept : event_(adopted) {}

  const PublishedEvent* event_ = nullptr;
};

class PublishedEvent {
 public:
  // Writes the event's JSON from `view` (into `scratch`, a buffer the caller
  // reuses) and builds the event around it. `log_position` is the event's
  // place in the event log, 0 when the log does not hold it; `id` is absent
  // for events of a frame without a seq.
  static PublishedEventPtr make(const EventView& view, std::optional<EventId> id,
                                std::uint64_t log_position, std::string& scratch);
  // The same from an owned event, for tools and tests.
  static PublishedEventPtr make(const Event& event, std::optional<EventId> id = std::nullopt,
                                std::uint64_t log_position = 0);

  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  std::string_view json() const noexcept { return {tail(), json_size_}; }
  EventKind kind() const noexcept { return kind_; }
  std::int64_t time_us() const noexcept { return time_us_; }
  std::optional<EventId> id() const noexcept {
    if ((flags_ & kHasId) == 0) return std::nullopt;
    return EventId{seq_, index_, relay_};
  }
  // The event's position in the event log (1, 2, 3, ... in emission order);
  // 0 when the log does not hold it. Lets a replay join the log and the live
  // stream.
  std::uint64_t log_position() const noexcept { return log_position_; }
  // The account's DID, and the commit's collection (empty for other kinds),
  // as the event carries them (unescaped).
  std::string_view did() const noexcept;
  std::string_view collection() const noexcept;

  // What holding this event costs: the event and its JSON. The channel's
  // byte budget counts this.
  std::size_t held_bytes() const noexcept { return sizeof(PublishedEvent) + tail_size(); }

 private:
  friend class PublishedEventPtr;

  enum Flag : std::uint8_t {
    kHasId = 1,
    kDidAfterJson = 2,  // the DID needed escaping: its text follows the JSON
    kLongTexts = 4,     // DID or collection too long for the fields below: their
                        // sizes follow the JSON, before any text there
  };

  struct TextSizes {
    std::uint32_t did = 0;
    std::uint32_t collection = 0;
  };

  PublishedEvent() = default;
  const char* tail() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  char* tail() noexcept { return reinterpret_cast<char*>(this + 1); }
  TextSizes text_sizes() const noexcept;
  std::size_t tail_size() const noexcept;

  // Kept small: the byte budget counts it for every event, beside JSON of
  // a few hundred bytes.
  mutable std::atomic<std::uint32_t> refs_{1};
  std::uint32_t json_size_ = 0;
  std::uint32_t index_ = 0;
  std::uint32_t collection_offset_ = 0;  // in the tail
  std::int64_t time_us_ = 0;
  std::int64_t seq_ = 0;
  std::uint64_t log_position_ = 0;
  std::uint16_t did_size_ = 0;
  std::uint16_t collection_size_ = 0;
  std::uint16_t relay_ = 0;
  EventKind kind_ = EventKind::kCommit;
  std::uint8_t flags_ = 0;
};

inline PublishedEventPtr::PublishedEventPtr(const PublishedEventPtr& other) noexcept
    : event_(other.event_) {
  if (event_ != nullptr) event_->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline std::uint32_t PublishedEventPtr::use_count() const noexcept {
  return event_ != nullptr ? event_->refs_.load(std::memory_order_relaxed) : 0;
}

inline PublishedEventPtr::~PublishedEventPtr() {
  if (event_ != nullptr && event_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    ::operator delete(const_cast<PublishedEvent*>(event_));
}

}  // namespace driftwire
