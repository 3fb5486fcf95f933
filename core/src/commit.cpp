// Commit bodies: the archive is indexed once, then every operation becomes one
// event, its record converted to JSON straight from the block.
#include "driftwire/core/commit.hpp"

#include <array>

#include "decode_error.hpp"
#include "driftwire/core/car.hpp"
#include "driftwire/core/cid.hpp"
#include "driftwire/core/record_json.hpp"

namespace driftwire {
namespace {

// A message template filled in: `before`, the value, `after`.
Unexpected<DecodeError> bad_frame(std::string_view before, std::string_view value,
                                  std::string_view after) {
  std::string m;
  m.reserve(before.size() + value.size() + after.size());
  m.append(before).append(value).append(after);
  return driftwire::bad_frame(std::move(m));
}

// The value of the first entry of each of `keys` in `map` (nullptr when there is
// none), found in one pass over the map. As with CborValue::find, a later entry
// with the same key is never looked at.
template <std::size_t N>
std::array<const CborValue*, N> first_entries(const CborValue& map,
                                              const std::array<std::string_view, N>& keys) {
  std::array<const CborValue*, N> found{};
  std::size_t missing = N;
  for (std::size_t i = 0; i < map.map_size() && missing > 0; ++i) {
    const CborValue& key = map.map_key(i);
    if (!key.is_text()) continue;
    for (std::size_t k = 0; k < N; ++k) {
      if (found[k] == nullptr && key.text() == keys[k]) {
        found[k] = &map.map_value(i);
        --missing;
        break;
      }
    }
  }
  return found;
}

const CborValue* if_text(const CborValue* v) noexcept { return v && v->is_text() ? v : nullptr; }

// What one commit needs besides its events, kept per thread so that a steady
// stream of commits allocates only for the events themselves.
struct Scratch {
  BlockMap blocks;
  RecordJsonWriter writer;
  std::string record;  // the current operation's record JSON
  std::string cid;     // and its CID's text form

  // After each commit: drop the views into the frame, and memory that one
  // unusually large commit made grow.
  void reset() noexcept {
    constexpr std::size_t kKeptBytes = 256 * 1024;
    blocks.clear();
    writer.trim(kKeptBytes);
    if (record.capacity() > kKeptBytes) record = {};
  }
};

struct ScratchLease {
  Scratch& s;
  ~ScratchLease() { s.reset(); }
};

}  // namespace

Result<Ok, DecodeError> translate_commit(const CborValue& body, std::int64_t receipt_time_us,
                                         EventViewSink& sink, const BlockMap* indexed) {
  if (!body.is_map()) return bad_frame("commit body not a CBOR map");
  const auto [too_big, repo_entry, rev_entry, blocks, ops] =
      first_entries<5>(body, {"tooBig", "repo", "rev", "blocks", "ops"});
  if (too_big && too_big->is_bool() && too_big->bool_value()) return Ok{};
  const CborValue* repo = if_text(repo_entry);
  if (!repo) return bad_frame("commit.repo missing");
  const CborValue* rev = if_text(rev_entry);
  if (!rev) return bad_frame("commit.rev missing");
  if (!blocks || !blocks->is_bytes()) return bad_frame("commit.blocks missing");
  if (!ops || !ops->is_array()) return bad_frame("commit.ops missing or not array");

  thread_local Scratch scratch;
  const ScratchLease lease{scratch};
  if (indexed == nullptr) {
    if (auto r = read_car_into(blocks->bytes(), scratch.blocks); !r)
      return Unexpected{std::move(r).error()};
  }
  const BlockMap& car = indexed != nullptr ? *indexed : scratch.blocks;

  for (const CborValue& op : ops->array_items()) {
    if (!op.is_map()) return bad_frame("commit.ops[] not a CBOR map");
    const auto [action_entry, path_any, cid_entry] =
        first_entries<3>(op, {"action", "path", "cid"});
    const std::string_view action = if_text(action_entry) ? action_entry->text() : "";
    const CborValue* path_entry = if_text(path_any);
    if (!path_entry) return bad_frame("op.path missing");
    const std::string_view path = path_entry->text();
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return bad_frame("op.path '", path, "' missing '/'");
    if (slash == 0 || slash + 1 == path.size()) return bad_frame("op.path '", path, "' malformed");
    const std::optional<Cid> cid = cid_entry ? cid_from_value(*cid_entry) : std::nullopt;

    CommitView commit;
    if (action == "create" || action == "update") {
      if (!cid) return bad_frame("op.cid missing for action=", action, "");
      const Bytes* block = car.find(*cid);
      if (!block) {
        DecodeError e;
        e.kind = DecodeErrorKind::kMissingRecord;
        e.cid = cid_to_string(*cid);
        return Unexpected{std::move(e)};
      }
      scratch.record.clear();
      if (auto r = scratch.writer.append(scratch.record, *block); !r) {
        return Unexpected{record_cbor_error(*cid, r.error())};
      }
      scratch.cid.clear();
      append_cid_string(scratch.cid, *cid);
      commit.operation = action == "create" ? Operation::kCreate : Operation::kUpdate;
      commit.cid = scratch.cid;
      commit.record = scratch.record;
    } else if (action == "delete") {
      commit.operation = Operation::kDelete;
    } else {
      return bad_frame("unknown op action '", action, "'");
    }
    commit.rev = rev->text();
    commit.collection = path.substr(0, slash);
    commit.rkey = path.substr(slash + 1);
    EventView event;
    event.did = repo->text();
    event.time_us = receipt_time_us;
    event.kind = EventKind::kCommit;
    event.commit = commit;
    sink.accept(event);
  }
  return Ok{};
}

Result<std::vector<Event>, DecodeError> translate_commit(const CborValue& body,
                                                         std::int64_t receipt_time_us,
                                                         const BlockMap* indexed) {
  EventCollector events;
  if (auto done = translate_commit(body, receipt_time_us, events, indexed); !done)
    return Unexpected{std::move(done).error()};
  return std::move(events.events);
}

}  // namespace driftwire
