#include "outputs/event_log/event_log.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/compaction_filter.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/metadata.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <system_error>

#include "base/little_endian.hpp"

namespace driftwire {

namespace {

using event_log::Position;
using event_log::RecordView;

constexpr std::string_view kEventsFamily = "events";
// In the default family: the highest frame seq handed to the log, and the
// position before which retention has deleted every event.
constexpr std::string_view kLastSeqKey = "last_seq";
constexpr std::string_view kDeletedEndKey = "deleted_end";

// Memory the engine may use, kept small so that the whole service stays well
// under 128 MB: two write buffers of at most 16 MiB and a 16 MiB block cache.
constexpr std::size_t kMaxWriteBuffer = std::size_t{16} << 20;
constexpr std::size_t kMinWriteBuffer = std::size_t{256} << 10;
constexpr std::size_t kBlockCache = std::size_t{16} << 20;
// JSON compresses better in larger blocks; replay reads them in order.
constexpr std::size_t kBlockSize = std::size_t{32} << 10;
constexpr std::size_t kReplayReadahead = std::size_t{2} << 20;

rocksdb::Slice slice(const event_log::Key& key) { return {key.data(), key.size()}; }
std::string_view view(const rocksdb::Slice& s) { return {s.data(), s.size()}; }

std::string encode_i64(std::int64_t v) {
  std::string out;
  append_le(out, static_cast<std::uint64_t>(v));
  return out;
}

std::optional<std::int64_t> decode_i64(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  return static_cast<std::int64_t>(load_le<std::uint64_t>(s.data()));
}

// Retention deletes by moving a point and dropping whole data files, which
// rewrites nothing; the events before that point that other files still hold
// are left out whenever the engine compacts those files.
class DeletedEventsFilter final : public rocksdb::CompactionFilter {
 public:
  explicit DeletedEventsFilter(const std::atomic<Position>& deleted_end)
      : deleted_end_(deleted_end) {}

  bool Filter(int /*level*/, const rocksdb::Slice& key, const rocksdb::Slice& /*value*/,
              std::string* /*new_value*/, bool* /*value_changed*/) const override {
    const auto position = event_log::decode_key(view(key));
    return position && *position < deleted_end_.load(std::memory_order_acquire);
  }
  const char* Name() const override { return "driftwire.DeletedEvents"; }

 private:
  const std::atomic<Position>& deleted_end_;
};

// The events family: bounded memory, compressed blocks, write buffers no
// larger than a quarter of the size limit, so that the data reaches files
// (which the limit counts) well before the limit. Keys only ever grow, so the
// engine moves files down its levels without rewriting them, and retention
// drops them whole.
rocksdb::ColumnFamilyOptions events_options(const EventLogSettings& settings,
                                            const std::shared_ptr<rocksdb::Cache>& cache,
                                            const rocksdb::CompactionFilter* deleted_filter) {
  rocksdb::ColumnFamilyOptions o;
  o.write_buffer_size =
      std::clamp<std::uint64_t>(settings.max_bytes / 4, kMinWriteBuffer, kMaxWriteBuffer);
  o.max_write_buffer_number = 2;
  o.compression = rocksdb::kLZ4Compression;
  o.compaction_filter = deleted_filter;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = cache;
  table.block_size = kBlockSize;
  table.cache_index_and_filter_blocks = true;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return o;
}

}  // namespace

struct EventLog::Batch::Impl {
  rocksdb::ColumnFamilyHandle* events = nullptr;
  rocksdb::WriteBatch batch;
  std::optional<std::int64_t> last_seq;
};

EventLog::Batch::Batch(const EventLog& log) : impl_(std::make_unique<Impl>()) {
  impl_->events = log.events_;
}
EventLog::Batch::~Batch() = default;

void EventLog::Batch::clear() {
  impl_->batch.Clear();
  impl_->last_seq.reset();
  events_ = 0;
}

void EventLog::Batch::set_last_seq(std::int64_t seq) { impl_->last_seq = seq; }

Result<std::unique_ptr<EventLog>, Error> EventLog::open(const EventLogSettings& settings,
                                                        int max_open_files) {
  const std::string what = "cannot open the event log at " + settings.path.string();
  std::error_code ec;
  std::filesystem::create_directories(settings.path, ec);
  if (ec) return Unexpected{Error{what, {ec.message()}}};

  std::unique_ptr<EventLog> log(new EventLog());
  log->settings_ = settings;
  log->deleted_filter_ = std::make_unique<DeletedEventsFilter>(log->deleted_end_);
  const auto cache = rocksdb::NewLRUCache(kBlockCache);

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  db_options.max_background_jobs = 2;
  // Unbounded, the engine would keep every table file open, taking the
  // descriptors that subscribers and the service's own sockets need.
  db_options.max_open_files = max_open_files;
  db_options.max_total_wal_size = 4 * kMaxWriteBuffer;
  // The engine's own log file beside the data: warnings only, kept small.
  db_options.info_log_level = rocksdb::WARN_LEVEL;
  db_options.keep_log_file_num = 2;
  db_options.max_log_file_size = std::size_t{1} << 20;

  rocksdb::ColumnFamilyOptions meta_options;
  meta_options.write_buffer_size = kMinWriteBuffer;
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, meta_options},
      {std::string(kEventsFamily), events_options(settings, cache, log->deleted_filter_.get())}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  const rocksdb::Status s =
      rocksdb::DB::Open(db_options, settings.path.string(), families, &handles, &db);
  if (!s.ok()) return Unexpected{Error{what, {s.ToString()}}};
  log->db_.reset(db);
  log->meta_ = handles[0];
  log->events_ = handles[1];

  std::string value;
  const rocksdb::Status got = db->Get({}, log->meta_, kLastSeqKey, &value);
  if (got.ok()) {
    log->last_seq_at_open_ = decode_i64(value);
    if (!log->last_seq_at_open_) return Unexpected{Error{what, {"its last seq is damaged"}}};
  } else if (!got.IsNotFound()) {
    return Unexpected{Error{what, {got.ToString()}}};
  }
  Position deleted_end = 1;
  const rocksdb::Status got_deleted = db->Get({}, log->meta_, kDeletedEndKey, &value);
  if (got_deleted.ok()) {
    const auto stored = decode_i64(value);
    if (!stored || *stored < 1) return Unexpected{Error{what, {"its deletion point is damaged"}}};
    deleted_end = static_cast<Position>(*stored);
  } else if (!got_deleted.IsNotFound()) {
    return Unexpected{Error{what, {got_deleted.ToString()}}};
  }
  // Positions go on after the newest event stored, and after every deleted
  // one, even when none is stored any more.
  log->next_at_open_ = deleted_end;
  if (auto last = log->last_stored()) {
    const auto record = log->record_at(*last, value);
    if (!record) return Unexpected{Error{what, {"its newest event is damaged"}}};
    log->next_at_open_ = std::max(deleted_end, *last + 1);
    log->max_time_at_open_ = record->max_time_us;
  }
  log->deleted_end_ = std::max(deleted_end, log->first_stored().value_or(log->next_at_open_));
  return log;
}

EventLog::~EventLog() {
  if (db_) {
    // Closing syncs nothing new: every write was synced when it was made.
    db_->DestroyColumnFamilyHandle(events_);
    db_->DestroyColumnFamilyHandle(meta_);
    db_->Close().PermitUncheckedError();
  }
}

void EventLog::Batch::add(Position position, const RecordView& record) {
  value_.clear();
  event_log::encode_value(value_, record);
  const event_log::Key key = event_log::encode_key(position);
  impl_->batch.Put(impl_->events, slice(key), value_);
  ++events_;
}

Result<Ok, std::string> EventLog::write(Batch& batch) {
  Batch::Impl& b = *batch.impl_;
  if (b.last_seq) b.batch.Put(meta_, kLastSeqKey, encode_i64(*b.last_seq));
  rocksdb::WriteOptions options;
  options.sync = true;
  const rocksdb::Status s = db_->Write(options, &b.batch);
  if (!s.ok()) return Unexpected{s.ToString()};
  return Ok{};
}

std::optional<RecordView> EventLog::record_at(Position position, std::string& value) const {
  const event_log::Key key = event_log::encode_key(position);
  if (!db_->Get({}, events_, slice(key), &value).ok()) return std::nullopt;
  return event_log::decode_value(value);
}

std::optional<Position> EventLog::first_stored() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator({}, events_));
  it->SeekToFirst();
  if (!it->Valid()) return std::nullopt;
  return event_log::decode_key(view(it->key()));
}

std::optional<Position> EventLog::last_stored() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator({}, events_));
  it->SeekToLast();
  if (!it->Valid()) return std::nullopt;
  return event_log::decode_key(view(it->key()));
}

std::optional<Position> EventLog::oldest() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator({}, events_));
  const event_log::Key first = event_log::encode_key(deleted_end());
  it->Seek(slice(first));
  if (!it->Valid()) return std::nullopt;
  return event_log::decode_key(view(it->key()));
}

std::optional<Position> EventLog::newest() const {
  const auto last = last_stored();
  if (!last || *last < deleted_end()) return std::nullopt;
  return last;
}

std::optional<std::int64_t> EventLog::oldest_time_us() const {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator({}, events_));
  const event_log::Key first = event_log::encode_key(deleted_end());
  it->Seek(slice(first));
  if (!it->Valid()) return std::nullopt;
  const auto record = event_log::decode_value(view(it->value()));
  if (!record) return std::nullopt;
  return record->time_us;
}

void EventLog::read(Position from, std::size_t max_events, std::size_t max_bytes,
                    LogChunk& out) const {
  rocksdb::ReadOptions options;
  options.readahead_size = kReplayReadahead;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options, events_));
  // Deleted events may still be stored: they are skipped.
  const event_log::Key first = event_log::encode_key(std::max(from, deleted_end()));
  Position next = from;
  std::size_t taken = 0;
  const std::size_t text_before = out.text.size();
  for (it->Seek(slice(first)); it->Valid(); it->Next()) {
    if (taken == max_events || out.text.size() - text_before >= max_bytes) {
      out.full = true;
      break;
    }
    const auto position = event_log::decode_key(view(it->key()));
    const auto record = event_log::decode_value(view(it->value()));
    if (!position) break;  // not an event key: nothing of ours follows
    next = *position + 1;
    if (!record) {
      out.damaged = true;
      continue;
    }
    LogChunk::Entry e;
    e.position = *position;
    e.time_us = record->time_us;
    e.kind = record->kind;
    const auto append = [&out](std::string_view text, std::uint32_t& at, std::uint32_t& bytes) {
      at = static_cast<std::uint32_t>(out.text.size());
      bytes = static_cast<std::uint32_t>(text.size());
      out.text.append(text);
    };
    append(record->did, e.did_at, e.did_bytes);
    append(record->collection, e.collection_at, e.collection_bytes);
    append(record->json, e.json_at, e.json_bytes);
    out.entries.push_back(e);
    ++taken;
  }
  if (!it->status().ok()) out.damaged = true;
  out.end = next;
}

Position EventLog::first_reaching(std::int64_t time_us) const {
  const Position deleted_end = deleted_end_.load(std::memory_order_acquire);
  const auto lo_pos = oldest();
  const auto hi_pos = newest();
  if (!lo_pos || !hi_pos) return deleted_end;
  // The greatest time so far never decreases along the log: find the first
  // position where it reaches time_us. Positions are dense between the
  // oldest and the newest, apart from what retention deletes meanwhile,
  // which a seek steps over.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator({}, events_));
  Position lo = *lo_pos, hi = *hi_pos + 1;
  while (lo < hi) {
    const Position mid = lo + (hi - lo) / 2;
    const event_log::Key key = event_log::encode_key(mid);
    it->Seek(slice(key));
    bool reaches = true;  // past the end, or a damaged record: start earlier rather than later
    if (it->Valid()) {
      if (const auto record = event_log::decode_value(view(it->value())))
        reaches = record->max_time_us >= time_us;
    }
    if (reaches) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

Result<Ok, std::string> EventLog::delete_before(Position end) {
  Position before = deleted_end_.load(std::memory_order_relaxed);
  if (before < end) {
    // Stored before any file goes, and synced: after a crash the events of
    // the files kept stay deleted, so no replay meets the gap the dropped
    // files leave.
    rocksdb::WriteOptions options;
    options.sync = true;
    const rocksdb::Status s =
        db_->Put(options, meta_, kDeletedEndKey, encode_i64(static_cast<std::int64_t>(end)));
    if (!s.ok()) return Unexpected{s.ToString()};
    // Readers skip them from now on, even those that find the log empty.
    while (before < end && !deleted_end_.compare_exchange_weak(before, end)) {
    }
  }
  // The engine drops files only once they have left its first level, where
  // new data lands; later passes drop those that leave it.
  const event_log::Key stop = event_log::encode_key(deleted_end());
  const rocksdb::Slice end_slice = slice(stop);
  const rocksdb::Status s = rocksdb::DeleteFilesInRange(db_.get(), events_, nullptr, &end_slice,
                                                        /*include_end=*/false);
  if (!s.ok()) return Unexpected{s.ToString()};
  return Ok{};
}

std::vector<EventLog::DataFile> EventLog::data_files() const {
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(events_, &meta);
  std::vector<DataFile> files;
  for (const rocksdb::LevelMetaData& level : meta.levels)
    for (const rocksdb::SstFileMetaData& file : level.files)
      if (const auto last = event_log::decode_key(file.largestkey))
        files.push_back({.last = *last, .bytes = file.size});
  std::sort(files.begin(), files.end(),
            [](const DataFile& a, const DataFile& b) { return a.last < b.last; });
  return files;
}

Result<Ok, std::string> EventLog::reclaim_through(Position last) {
  const event_log::Key stop = event_log::encode_key(last);
  const rocksdb::Slice end_slice = slice(stop);
  rocksdb::CompactRangeOptions options;
  options.exclusive_manual_compaction = false;  // the engine's own work goes on meanwhile
  const rocksdb::Status s = db_->CompactRange(options, events_, nullptr, &end_slice);
  if (!s.ok()) return Unexpected{s.ToString()};
  return Ok{};
}

std::uint64_t EventLog::live_bytes() const {
  std::uint64_t bytes = 0;
  db_->GetIntProperty(events_, "rocksdb.live-sst-files-size", &bytes);
  return bytes;
}

}  // namespace driftwire
