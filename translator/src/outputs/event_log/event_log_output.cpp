#include "outputs/event_log/event_log_output.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "base/logging.hpp"
#include "base/metrics.hpp"

namespace driftwire {

EventLogOutput::EventLogOutput(std::shared_ptr<EventLog> log, std::size_t window)
    : log_(std::move(log)),
      window_(window),
      max_time_us_(log_->max_time_us_at_open()),
      batch_(*log_) {
  // Until the first write the log holds everything up to its last seq.
  mark_.seq = log_->last_seq_at_open();
}

void EventLogOutput::start(boost::asio::any_io_executor writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
  if (!inbox_.empty()) schedule_write();
}

void EventLogOutput::schedule_write() {
  if (write_posted_ || failure_ || !writer_) return;
  write_posted_ = true;
  boost::asio::post(writer_, [this] { write_pending(); });
}

void EventLogOutput::accept(const FrameEvents& frame) {
  Frame f{frame.frame, frame.seq, {}};
  // Events of a frame the log held already (sent again after a restart) came
  // without positions.
  f.events.reserve(frame.events.size());
  for (const PublishedEventPtr& event : frame.events) {
    if (event->log_position() != 0) f.events.push_back(event);
  }
  std::lock_guard lock(mu_);
  accepted_entries_ += std::max<std::size_t>(1, f.events.size());
  inbox_.push_back(std::move(f));
  schedule_write();
}

bool EventLogOutput::has_room() const {
  std::lock_guard lock(mu_);
  return !failure_ && accepted_entries_ - written_entries_ < window_;
}

DurableMark EventLogOutput::durable() const {
  std::lock_guard lock(mu_);
  return mark_;
}

std::optional<Error> EventLogOutput::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void EventLogOutput::write_pending() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (inbox_.empty()) {
        write_posted_ = false;
        return;
      }
      writing_.swap(inbox_);
    }
    // After a failure nothing more is written (and nothing posted again).
    if (!write(writing_)) return;
    writing_.clear();
  }
}

bool EventLogOutput::write(std::vector<Frame>& frames) {
  batch_.clear();
  std::uint64_t entries = 0;
  DurableMark mark = durable();
  for (const Frame& frame : frames) {
    for (const PublishedEventPtr& published : frame.events) {
      max_time_us_ = std::max(max_time_us_, published->time_us());
      batch_.add(published->log_position(), {.time_us = published->time_us(),
                                             .max_time_us = max_time_us_,
                                             .kind = published->kind(),
                                             .did = published->did(),
                                             .collection = published->collection(),
                                             .json = published->json()});
    }
    entries += std::max<std::size_t>(1, frame.events.size());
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
    std::lock_guard lock(mu_);
    failure_ = Error{"event log write failed", {written.error()}};
    return false;
  }
  metrics::event_log_stored().add(events);
  std::lock_guard lock(mu_);
  mark_ = mark;
  written_entries_ += entries;
  return true;
}

}  // namespace driftwire
