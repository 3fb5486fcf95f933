#include "outputs/event_log/event_log_output.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ranges>

#include "base/logging.hpp"
#include "base/metrics.hpp"

namespace driftwire {

namespace net = boost::asio;

// Until the first write the log holds everything up to its last seq.
EventLogOutput::EventLogOutput(std::shared_ptr<EventLog> log, std::size_t window,
                               Clock::duration sync_interval)
    : log_(std::move(log)),
      sync_interval_(sync_interval),
      eager_entries_(std::max<std::size_t>(1, window / 4)),
      inbox_(window, DurableMark{0, log_->last_seq_at_open()}, /*available=*/true),
      stored_end_(std::make_shared<ProgressSignal>(log_->next_position_at_open())),
      max_time_us_(log_->max_time_us_at_open()),
      written_mark_{0, log_->last_seq_at_open()},
      batch_(*log_) {}

void EventLogOutput::start(net::any_io_executor writer) {
  writer_ = writer;
  // Frames handed over before this point are written at the first wake.
  inbox_.on_push([writer, this] { net::post(writer, [this] { write_when_due(); }); },
                 eager_entries_);
  net::post(writer_, [this] { write_when_due(); });
}

void EventLogOutput::accept(const FrameEvents& frame) {
  // The events of a frame the log held already (sent again after a restart)
  // came without positions.
  inbox_.push(frame.frame, frame.seq, frame.events | std::views::filter([](const auto& event) {
                                        return event->log_position() != 0;
                                      }));
}

void EventLogOutput::write_when_due() {
  if (failed_) return;
  // Nothing waiting: the next push wakes the writer again.
  const std::size_t waiting = inbox_.waiting_entries();
  if (waiting == 0) return;
  const Clock::time_point due = last_write_ + sync_interval_;
  if (Clock::now() >= due || waiting >= eager_entries_) {
    write_pending();
    return;
  }
  if (write_due_) return;
  // Owned by its handler: a wait still pending when the loop stops goes
  // with the loop.
  write_due_ = true;
  auto timer = std::make_shared<net::steady_timer>(writer_, due);
  timer->async_wait([this, timer](const boost::system::error_code&) {
    write_due_ = false;
    write_when_due();
  });
}

void EventLogOutput::write_pending() {
  if (failed_ || !inbox_.take(writing_)) return;
  last_write_ = Clock::now();
  // After a failure nothing more is written.
  failed_ = !write(writing_);
  writing_.clear();
  // What came meanwhile woke write_when_due() already, which waits for the
  // interval from this write's start.
}

bool EventLogOutput::write(const DurableInbox::Batch& frames) {
  batch_.clear();
  std::uint64_t entries = 0;
  DurableMark mark = written_mark_;
  event_log::Position end = 0;
  for (const DurableInbox::Batch::Frame& frame : frames.frames) {
    const auto events = frames.events_of(frame);
    for (const PublishedEventPtr& published : events) {
      max_time_us_ = std::max(max_time_us_, published->time_us());
      batch_.add(published->log_position(), {.time_us = published->time_us(),
                                             .max_time_us = max_time_us_,
                                             .kind = published->kind(),
                                             .did = published->did(),
                                             .collection = published->collection(),
                                             .json = published->json()});
      end = published->log_position() + 1;
    }
    entries += std::max<std::size_t>(1, events.size());
    mark.frame = frame.number;
    if (frame.seq) {
      mark.seq = frame.seq;
      batch_.set_last_seq(*frame.seq);
    }
  }
  const std::size_t events = batch_.events();
  if (auto written = log_->write(batch_); !written) {
    DW_LOG(log::Level::kError, log::kTargetEventLog, "event log write failed",
           {{"err", log::Text{written.error()}}});
    inbox_.fail(Error{"event log write failed", {written.error()}});
    return false;
  }
  metrics::event_log_stored().add(events);
  written_mark_ = mark;
  written_entries_ += entries;
  if (end != 0) stored_end_->advance_to(end);
  inbox_.retire(mark, written_entries_);
  return true;
}

}  // namespace driftwire
