// libFuzzer entry point: a subscription request's query string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driftwire/core/atproto_ids.hpp"
#include "outputs/websocket/subscribe_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace driftwire;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  auto got = parse_subscribe_query(query);
  if (!got) {
    // The refusal names the parameter and never repeats the request.
    if (got.error().message.empty() || got.error().message.size() > 200) std::abort();
    if (refusal_body(got.error()).front() != '{') std::abort();
    return 0;
  }
  const FilterSettings& f = got->filters;
  if (f.wanted_collections.size() > kMaxWantedCollections) std::abort();
  if (f.wanted_dids.size() > kMaxWantedDids) std::abort();
  for (const auto& c : f.wanted_collections)
    if (!is_nsid(c) && !is_nsid_prefix(c)) std::abort();
  for (const auto& d : f.wanted_dids)
    if (!is_did(d)) std::abort();
  const SubscriberFilter filter(f);  // compiling any accepted request works
  return 0;
}
