#include "outputs/event_log/event_log_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace driftwire {

namespace net = boost::asio;

namespace {

// The reads themselves, run on the reader's strand. They hold what they use,
// so that a read finishing after its subscriber has gone touches nothing freed.
net::awaitable<event_log::Position> find_start(std::shared_ptr<const EventLog> log,
                                               std::int64_t cursor) {
  co_return log->first_reaching(cursor);
}

void read_into(const EventLog& log, event_log::Position from, LogChunk& chunk) {
  chunk.clear();
  log.read(from, EventLogReader::kChunkEvents, EventLogReader::kChunkBytes, chunk);
}

net::awaitable<void> read_chunk(std::shared_ptr<const EventLog> log, event_log::Position from,
                                std::shared_ptr<LogChunk> chunk,
                                std::shared_ptr<EventLogReader::ReadAhead> ahead) {
  // A chunk read ahead may have fewer events than the log holds by now; the
  // next read picks up from where it ends.
  if (ahead->valid && ahead->from == from) {
    std::swap(*chunk, ahead->chunk);
  } else {
    read_into(*log, from, *chunk);
  }
  ahead->valid = false;
  if (chunk->full) {
    const event_log::Position next = chunk->end;
    // Not in one expression with the post: g++ 12 mishandles a temporary
    // (the lambda) that lives across a co_await.
    const auto executor = co_await net::this_coro::executor;
    net::post(executor, [log, ahead, next] {
      read_into(*log, next, ahead->chunk);
      ahead->from = next;
      ahead->valid = true;
    });
  }
}

}  // namespace

EventLogReader::EventLogReader(std::shared_ptr<const EventLogOutput> output,
                               std::shared_ptr<const LogPositions> positions,
                               net::any_io_executor blocking)
    : output_(std::move(output)),
      positions_(std::move(positions)),
      reads_(net::make_strand(std::move(blocking))) {}

net::awaitable<event_log::Position> EventLogReader::start_of(std::int64_t cursor) {
  return net::co_spawn(reads_, find_start(output_->log(), cursor), net::use_awaitable);
}

net::awaitable<void> EventLogReader::read(event_log::Position from, std::shared_ptr<LogChunk> chunk,
                                          std::shared_ptr<ReadAhead> ahead) {
  return net::co_spawn(reads_, read_chunk(output_->log(), from, std::move(chunk), std::move(ahead)),
                       net::use_awaitable);
}

}  // namespace driftwire
