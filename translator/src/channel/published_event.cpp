/*
 * Packs an event's JSON and its few facts into one allocation, with the bytes behind the object
 * forming its tail. The tail holds the JSON, then, where needed, both text sizes, the DID and the
 * collection, in that order. make() writes this layout and records it in the flags and
 * collection_offset_, from which the readers find each text again, so the two sides must change
 * together.
 */
#include "channel/published_event.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace driftwire {

namespace {

// Where every event's JSON puts the DID's text: right after `{"did":"`.
constexpr std::size_t kDidInJson = 8;

constexpr std::size_t kSizeLimit = std::numeric_limits<std::uint16_t>::max();

}  // namespace

static_assert(sizeof(PublishedEvent) <= 48, "the byte budget counts this for every event");

PublishedEvent::TextSizes PublishedEvent::text_sizes() const noexcept {
  if ((flags_ & kLongTexts) == 0) return {did_size_, collection_size_};
  TextSizes sizes;
  // json_size_ can be any number, so the sizes may sit unaligned and are copied out rather than
  // read in place.
  std::memcpy(&sizes, tail() + json_size_, sizeof sizes);
  return sizes;
}

std::size_t PublishedEvent::tail_size() const noexcept {
  const TextSizes sizes = text_sizes();
  std::size_t n = json_size_;
  if ((flags_ & kLongTexts) != 0) n += sizeof(TextSizes);
  if ((flags_ & kDidAfterJson) != 0) n += sizes.did;
  // No flag marks an appended collection: an offset at or past the end of the JSON does.
  if (collection_offset_ >= json_size_) n += sizes.collection;
  return n;
}

std::string_view PublishedEvent::did() const noexcept {
  std::size_t at = kDidInJson;
  if ((flags_ & kDidAfterJson) != 0)
    at = json_size_ + ((flags_ & kLongTexts) != 0 ? sizeof(TextSizes) : 0);
  return {tail() + at, text_sizes().did};
}

std::string_view PublishedEvent::collection() const noexcept {
  return {tail() + collection_offset_, text_sizes().collection};
}

PublishedEventPtr PublishedEvent::make(const EventView& view, std::optional<EventId> id,
                                       std::uint64_t log_position, std::string& scratch) {
  scratch.clear();
  EventJsonSpans spans;
  append_event_json(scratch, view, &spans);
  // Taken only after the append, which may move the buffer.
  const std::string_view json = scratch;
  const std::string_view collection = view.commit ? view.commit->collection : std::string_view();

  // Outputs read the DID and the collection as the event has them; the JSON
  // holds them escaped, which for real identifiers is the same text. Where
  // it is not, the text follows the JSON.
  const bool did_in_json =
      json.substr(spans.did_begin, spans.did_end - spans.did_begin) == view.did;
  const bool collection_in_json =
      json.substr(spans.collection_begin, spans.collection_end - spans.collection_begin) ==
      collection;
  // One long text moves both sizes into the tail; the 16-bit fields then stay 0.
  const bool long_texts = view.did.size() > kSizeLimit || collection.size() > kSizeLimit;

  std::size_t tail = json.size();
  if (long_texts) tail += sizeof(TextSizes);
  // With 300 bytes of JSON, long texts and an escaped DID, the sizes take bytes 300 to 307 and the
  // DID starts at 308.
  const std::size_t did_at = tail;
  if (!did_in_json) tail += view.did.size();
  const std::size_t collection_at = tail;
  if (!collection_in_json) tail += collection.size();

  // PublishedEventPtr frees this with a plain ::operator delete and runs no destructor, so the
  // members must not own anything.
  auto* event = new (::operator new(sizeof(PublishedEvent) + tail)) PublishedEvent;
  char* out = event->tail();
  std::memcpy(out, json.data(), json.size());
  if (long_texts) {
    const TextSizes sizes{static_cast<std::uint32_t>(view.did.size()),
                          static_cast<std::uint32_t>(collection.size())};
    std::memcpy(out + json.size(), &sizes, sizeof sizes);
  } else {
    event->did_size_ = static_cast<std::uint16_t>(view.did.size());
    event->collection_size_ = static_cast<std::uint16_t>(collection.size());
  }
  if (!did_in_json) {
    std::memcpy(out + did_at, view.did.data(), view.did.size());
    event->flags_ |= kDidAfterJson;
  }
  if (!collection_in_json) std::memcpy(out + collection_at, collection.data(), collection.size());
  event->collection_offset_ =
      static_cast<std::uint32_t>(collection_in_json ? spans.collection_begin : collection_at);
  if (long_texts) event->flags_ |= kLongTexts;
  event->json_size_ = static_cast<std::uint32_t>(json.size());
  event->kind_ = view.kind;
  event->time_us_ = view.time_us;
  event->log_position_ = log_position;
  if (id) {
    event->flags_ |= kHasId;
    event->relay_ = id->relay;
    event->seq_ = id->seq;
    event->index_ = id->index;
  }
  // Adopts the count of 1 that refs_ starts with, so nothing is added here.
  return PublishedEventPtr(event);
}

PublishedEventPtr PublishedEvent::make(const Event& event, std::optional<EventId> id,
                                       std::uint64_t log_position) {
  std::string scratch;
  return make(view_of(event), id, log_position, scratch);
}

}  // namespace driftwire
