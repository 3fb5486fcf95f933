#include "event_log_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace driftwire {

namespace net = boost::asio;

namespace {

// The reads themselves, run on the reader's thread. They hold what they use,
// so that a read finishing after its subscriber has gone touches nothing freed.
net::awaitable<event_log::Position> find_start(std::shared_ptr<const EventLog> log,
                                               std::int64_t cursor) {
  co_return log->first_reaching(cursor);
}

net::awaitable<void> read_chunk(std::shared_ptr<const EventLog> log, event_log::Position from,
                                std::shared_ptr<LogChunk> chunk) {
  chunk->clear();
  log->read(from, EventLogReader::kChunkEvents, EventLogReader::kChunkBytes, *chunk);
  co_return;
}

}  // namespace

EventLogReader::EventLogReader(std::shared_ptr<const EventLogOutput> output)
    : output_(std::move(output)) {}

EventLogReader::~EventLogReader() { pool_.join(); }

net::awaitable<event_log::Position> EventLogReader::start_of(std::int64_t cursor) {
  return net::co_spawn(pool_, find_start(output_->log(), cursor), net::use_awaitable);
}

net::awaitable<void> EventLogReader::read(event_log::Position from,
                                          std::shared_ptr<LogChunk> chunk) {
  return net::co_spawn(pool_, read_chunk(output_->log(), from, std::move(chunk)),
                       net::use_awaitable);
}

}  // namespace driftwire
