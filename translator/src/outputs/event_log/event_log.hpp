// The event log's storage: emitted events in emission order in an embedded
// engine (RocksDB), with the highest frame seq handed to it, for replay to
// WebSocket subscribers. Thread-safe: one writer, any number of readers and
// the retention task at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "channel/log_chunk.hpp"
#include "outputs/event_log/event_log_record.hpp"
#include "outputs/event_log/event_log_settings.hpp"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
class Cache;
class CompactionFilter;
class Statistics;
}  // namespace rocksdb

namespace driftwire {

class EventLog {
 public:
  // Opens the log at settings.path, creating it when missing. Fails when the
  // directory cannot be created or opened, is damaged, or another process
  // holds it. The storage engine keeps at most `max_open_files` table files
  // open (see event_log_open_files).
  static Result<std::unique_ptr<EventLog>, Error> open(const EventLogSettings& settings,
                                                       int max_open_files = 512);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const EventLogSettings& settings() const noexcept { return settings_; }

  // What the log held when it was opened: the position after the newest
  // event, the greatest time_us stored, and the highest frame seq handed over.
  event_log::Position next_position_at_open() const noexcept { return next_at_open_; }
  std::int64_t max_time_us_at_open() const noexcept { return max_time_at_open_; }
  std::optional<std::int64_t> last_seq_at_open() const noexcept { return last_seq_at_open_; }

  // One write: events and the highest seq they (and the frames without events
  // handed over with them) came from. Reusable after write().
  class Batch {
   public:
    explicit Batch(const EventLog& log);
    ~Batch();
    void add(event_log::Position position, const event_log::RecordView& record);
    void set_last_seq(std::int64_t seq);
    std::size_t events() const noexcept { return events_; }
    void clear();

   private:
    friend class EventLog;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string value_;  // reused for each record's value
    std::size_t events_ = 0;
  };

  // Writes the batch and syncs the write-ahead log before returning, so the
  // events survive a crash or a power loss once it returns. The error text
  // is the engine's.
  Result<Ok, std::string> write(Batch& batch);

  // Appends to `out` the events from `from` on (skipping deleted ones), up to
  // `max_events` of them and about `max_bytes` of text, and sets out.end to
  // the position after the last event read (`from` when there was none).
  void read(event_log::Position from, std::size_t max_events, std::size_t max_bytes,
            LogChunk& out) const;

  // The first position whose greatest time so far reaches `time_us`: where a
  // replay from that cursor starts. The position after the newest event when
  // none does; the oldest when every event does; with no event held, the
  // first position retention has not deleted.
  event_log::Position first_reaching(std::int64_t time_us) const;

  // The oldest and newest positions held; absent when the log is empty.
  std::optional<event_log::Position> oldest() const;
  std::optional<event_log::Position> newest() const;
  // The time_us of the oldest event held.
  std::optional<std::int64_t> oldest_time_us() const;

  // Deletes every event before `end`: no read returns them from then on (the
  // point is stored), and the data files that hold nothing else go at once,
  // without rewriting anything. What they leave in other files goes when the
  // engine next compacts those files. With `end` at or before what is deleted
  // already, only drops the files that hold nothing but deleted events by
  // now. The error text is the engine's.
  Result<Ok, std::string> delete_before(event_log::Position end);

  // Every position before this has been deleted (or never held).
  event_log::Position deleted_end() const noexcept {
    return deleted_end_.load(std::memory_order_acquire);
  }

  // One data file: the last position it holds and its size.
  struct DataFile {
    event_log::Position last = 0;
    std::uint64_t bytes = 0;
  };
  // The live data files, oldest first.
  std::vector<DataFile> data_files() const;

  // Compacts the data files holding positions up to `last` that delete_before
  // could not drop (those the engine has not yet moved out of its first
  // level), leaving out the deleted events. For when the size limit needs
  // their space back at once. The error text is the engine's.
  Result<Ok, std::string> reclaim_through(event_log::Position last);

  // Bytes of the live data files (what max_bytes bounds).
  std::uint64_t live_bytes() const;

 private:
  EventLog() = default;
  std::optional<event_log::RecordView> record_at(event_log::Position position,
                                                 std::string& value) const;
  // The first and last positions stored, deleted or not.
  std::optional<event_log::Position> first_stored() const;
  std::optional<event_log::Position> last_stored() const;

  EventLogSettings settings_;
  // Drops deleted events whenever the engine compacts; reads deleted_end_.
  std::unique_ptr<rocksdb::CompactionFilter> deleted_filter_;
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::ColumnFamilyHandle* meta_ = nullptr;    // owned by db_
  rocksdb::ColumnFamilyHandle* events_ = nullptr;  // released before db_
  event_log::Position next_at_open_ = 1;
  // Every position before this has been deleted (or never held). Stored, so
  // that events left in files after a deletion stay deleted across restarts.
  std::atomic<event_log::Position> deleted_end_{1};
  std::int64_t max_time_at_open_ = 0;
  std::optional<std::int64_t> last_seq_at_open_;
};

}  // namespace driftwire
