/*
 * Turns a subscriber's text message into a new FilterSettings, or into the fixed reason for
 * refusing it. parse_options_update works from the outside in: JSON syntax, object, type, payload,
 * then the three fields, and the first failure decides the reason. The settings start from their
 * defaults and are returned only once every field has passed, so a refused message yields no
 * partial filter.
 */
#include "outputs/websocket/options_update.hpp"

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

#include "driftwire/core/atproto_ids.hpp"
#include "driftwire/wire/ws_frame.hpp"
#include "outputs/websocket/subscribe_query.hpp"

namespace driftwire {
namespace {

namespace json = boost::json;

// A close reason has to fit into a WebSocket control frame. These are the two longest texts, so
// lengthening them too far fails the build.
static_assert(kReasonBadCollections.size() <= ws::kMaxCloseReason);
static_assert(kReasonBadDids.size() <= ws::kMaxCloseReason);
// The limits the reasons above state.
static_assert(kMaxWantedCollections == 100 && kMaxWantedDids == 10000);

// A list field: absent or null leaves the list empty (no filter).
template <class Valid>
bool read_list(const json::object& payload, std::string_view key, std::size_t max, Valid valid,
               std::vector<std::string>& out) {
  const json::value* v = payload.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  const json::array* items = v->if_array();
  // The size is tested before anything is reserved or validated; duplicates count towards the
  // limit.
  if (items == nullptr || items->size() > max) return false;
  out.reserve(items->size());
  for (const json::value& item : *items) {
    const json::string* s = item.if_string();
    // One bad item fails the whole list. `out` may then hold the items before it, but the caller
    // returns the error and drops the settings.
    if (s == nullptr || !valid(std::string_view(*s))) return false;
    out.emplace_back(*s);
  }
  return true;
}

// Integers of either sign, and floating-point numbers without a fraction
// (as JavaScript clients may write them); negative values count as 0.
bool read_max_size(const json::object& payload, std::uint64_t& out) {
  const json::value* v = payload.if_contains("maxMessageSizeBytes");
  if (v == nullptr || v->is_null()) return true;
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range; one
  // too large for both arrives as a double.
  if (const auto* i = v->if_int64()) {
    out = *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
  } else if (const auto* u = v->if_uint64()) {
    out = *u;
  } else if (const auto* d = v->if_double()) {
    // 1024.0 and 1e3 pass, 1024.5 does not.
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return false;
    if (*d <= 0) {
      out = 0;
    } else {
      // Converting a double of 2^64 or more to uint64 is undefined, so such values are capped
      // first. The bound is written out because the uint64 maximum itself rounds up to 2^64 as a
      // double.
      out = *d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(*d);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<FilterSettings, std::string_view> parse_options_update(std::string_view text) {
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  if (ec) return Unexpected{kReasonNotJson};
  const json::object* message = doc.if_object();
  if (message == nullptr) return Unexpected{kReasonNotObject};
  const json::value* type = message->if_contains("type");
  // The kind is tested first because get_string requires a string.
  if (type == nullptr || !type->is_string() || type->get_string() != "options_update")
    return Unexpected{kReasonUnknownType};
  const json::value* payload_value = message->if_contains("payload");
  const json::object* payload = payload_value ? payload_value->if_object() : nullptr;
  if (payload == nullptr) return Unexpected{kReasonBadPayload};

  FilterSettings settings;
  // The same checks and limits as parse_subscribe_query applies at connect.
  const auto collection = [](std::string_view s) { return is_nsid(s) || is_nsid_prefix(s); };
  const auto did = [](std::string_view s) { return is_did(s); };
  if (!read_list(*payload, "wantedCollections", kMaxWantedCollections, collection,
                 settings.wanted_collections))
    return Unexpected{kReasonBadCollections};
  if (!read_list(*payload, "wantedDids", kMaxWantedDids, did, settings.wanted_dids))
    return Unexpected{kReasonBadDids};
  if (!read_max_size(*payload, settings.max_message_size_bytes))
    return Unexpected{kReasonBadMaxSize};
  return settings;
}

}  // namespace driftwire
