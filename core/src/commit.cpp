// Commit bodies: the archive is indexed once, then every operation becomes one
// event, its record converted to JSON straight from the block.
#include "driftwire/core/commit.hpp"

#include "driftwire/core/car.hpp"
#include "driftwire/core/cid.hpp"
#include "driftwire/core/record_json.hpp"

namespace driftwire {
namespace {

Unexpected<DecodeError> bad_frame(std::string message) {
  DecodeError e;
  e.kind = DecodeErrorKind::kBadFrame;
  e.message = std::move(message);
  return Unexpected{std::move(e)};
}

// A message template filled in: `before`, the value, `after`.
Unexpected<DecodeError> bad_frame(std::string_view before, std::string_view value,
                                  std::string_view after) {
  std::string m;
  m.reserve(before.size() + value.size() + after.size());
  m.append(before).append(value).append(after);
  return bad_frame(std::move(m));
}

// A text entry, or nullptr when it is absent or of another kind.
const CborValue* text_entry(const CborValue& map, std::string_view key) noexcept {
  const CborValue* v = map.find(key);
  return v && v->is_text() ? v : nullptr;
}

// What one commit needs besides its events, kept per thread so that a steady
// stream of commits allocates only for the events themselves.
struct Scratch {
  BlockMap blocks;
  RecordJsonWriter writer;
  std::string record;  // each event gets an exactly sized copy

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

Result<std::vector<Event>, DecodeError> translate_commit(const CborValue& body,
                                                         std::int64_t receipt_time_us) {
  if (!body.is_map()) return bad_frame("commit body not a CBOR map");
  if (const CborValue* too_big = body.find("tooBig");
      too_big && too_big->is_bool() && too_big->bool_value()) {
    return std::vector<Event>{};
  }
  const CborValue* repo = text_entry(body, "repo");
  if (!repo) return bad_frame("commit.repo missing");
  const CborValue* rev = text_entry(body, "rev");
  if (!rev) return bad_frame("commit.rev missing");
  const CborValue* blocks = body.find("blocks");
  if (!blocks || !blocks->is_bytes()) return bad_frame("commit.blocks missing");
  const CborValue* ops = body.find("ops");
  if (!ops || !ops->is_array()) return bad_frame("commit.ops missing or not array");

  thread_local Scratch scratch;
  const ScratchLease lease{scratch};
  BlockMap& car = scratch.blocks;
  std::string& record = scratch.record;
  if (auto r = read_car_into(blocks->bytes(), car); !r) return Unexpected{std::move(r).error()};

  std::vector<Event> events;
  events.reserve(ops->array_items().size());
  for (const CborValue& op : ops->array_items()) {
    if (!op.is_map()) return bad_frame("commit.ops[] not a CBOR map");
    const CborValue* action_entry = text_entry(op, "action");
    const std::string_view action = action_entry ? action_entry->text() : std::string_view{};
    const CborValue* path_entry = text_entry(op, "path");
    if (!path_entry) return bad_frame("op.path missing");
    const std::string_view path = path_entry->text();
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return bad_frame("op.path '", path, "' missing '/'");
    if (slash == 0 || slash + 1 == path.size()) return bad_frame("op.path '", path, "' malformed");
    const CborValue* cid_entry = op.find("cid");
    const std::optional<Cid> cid = cid_entry ? cid_from_value(*cid_entry) : std::nullopt;

    Commit commit;
    if (action == "create" || action == "update") {
      if (!cid) return bad_frame("op.cid missing for action=", action, "");
      const Bytes* block = car.find(*cid);
      if (!block) {
        DecodeError e;
        e.kind = DecodeErrorKind::kMissingRecord;
        e.cid = cid_to_string(*cid);
        return Unexpected{std::move(e)};
      }
      record.clear();
      if (auto r = scratch.writer.append(record, *block); !r) {
        return Unexpected{record_cbor_error(*cid, r.error())};
      }
      commit.operation = action == "create" ? Operation::kCreate : Operation::kUpdate;
      commit.cid = cid_to_string(*cid);
      commit.record.emplace(record);
    } else if (action == "delete") {
      commit.operation = Operation::kDelete;
    } else {
      return bad_frame("unknown op action '", action, "'");
    }
    commit.rev = rev->text();
    commit.collection = path.substr(0, slash);
    commit.rkey = path.substr(slash + 1);

    Event& event = events.emplace_back();
    event.did = repo->text();
    event.time_us = receipt_time_us;
    event.kind = EventKind::kCommit;
    event.commit.emplace(std::move(commit));
  }
  return events;
}

}  // namespace driftwire
