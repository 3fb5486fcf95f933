// libFuzzer entry point: a text message from a WebSocket subscriber.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driftwire/core/atproto_ids.hpp"
#include "driftwire/wire/ws_frame.hpp"
#include "outputs/websocket/options_update.hpp"
#include "outputs/websocket/subscribe_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = parse_options_update(text);
  if (!got) {
    // A refusal has to carry a reason that is not empty and fits ws::kMaxCloseReason; either
    // breach counts as a crash.
    if (got.error().empty() || got.error().size() > ws::kMaxCloseReason) std::abort();
    return 0;
  }
  if (got->wanted_collections.size() > kMaxWantedCollections) std::abort();
  if (got->wanted_dids.size() > kMaxWantedDids) std::abort();
  // An accepted entry must be a full NSID or an NSID prefix.
  for (const auto& c : got->wanted_collections)
    if (!is_nsid(c) && !is_nsid_prefix(c)) std::abort();
  for (const auto& d : got->wanted_dids)
    if (!is_did(d)) std::abort();
  // One fixed delete event lets accepted settings go through both filter construction and wants().
  // The answer depends on the input, so it is not checked.
  Event e;
  e.did = "did:plc:a";
  e.commit = Commit{"r", Operation::kDelete, "app.bsky.feed.post", "k", {}, {}};
  const SubscriberFilter filter(*got);
  [[maybe_unused]] const bool wanted = filter.wants(e);
  return 0;
}
