#include "channel/published_event.hpp"

#include <cstring>
#include <exception>
#include <utility>

namespace driftwire {

namespace {

// Room for an event's JSON: its texts plus the member names and punctuation,
// so that a frame is allocated once (escapes beyond that are rare).
std::size_t json_size_hint(const Event& e) {
  std::size_t n = 192 + e.did.size();
  if (const auto& c = e.commit) {
    n += c->rev.size() + c->collection.size() + c->rkey.size();
    if (c->cid) n += c->cid->size();
    if (c->record) n += c->record->size() + c->record->size() / 16;
  }
  if (const auto& a = e.account) {
    n += a->did.size() + a->time.size() + (a->status ? a->status->size() : 0);
  }
  if (const auto& i = e.identity) {
    n += i->did.size() + i->time.size() + (i->handle ? i->handle->size() : 0);
  }
  return n;
}

}  // namespace

PublishedEvent::PublishedEvent(Event event, std::optional<EventId> id)
    : event_(std::move(event)), id_(id) {
  try {
    std::string out;
    out.reserve(ipc::kFrameHeaderBytes + json_size_hint(event_));
    out.append(ipc::kFrameHeaderBytes, '\0');
    append_event_json(out, event_);
    // Too large for an IPC frame: the JSON is kept for outputs with other limits.
    if (auto header = ipc::frame_header(out.size() - ipc::kFrameHeaderBytes)) {
      std::memcpy(out.data(), header->data(), header->size());
    } else {
      frame_.size_error = std::move(header).error();
    }
    frame_.bytes = std::move(out);
  } catch (const std::exception& e) {
    frame_.serialize_error = e.what();
  }
  // The event's texts (about what the hint counts) and the frame beside them.
  held_bytes_ = sizeof(PublishedEvent) + json_size_hint(event_) + frame_.bytes.capacity();
}

}  // namespace driftwire
