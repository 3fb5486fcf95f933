// The plain-HTTP endpoint for monitoring: GET /health and GET /metrics.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/slot_counter.hpp"

namespace driftwire {

// Limits that keep one client from holding the endpoint's resources: the
// request header size (larger: 431 and close), the request body size (bodies
// are read and ignored; larger: 413 and close), and how long a connection may
// take to deliver a request or accept an answer, idle keep-alive included.
struct HttpLimits {
  std::size_t header_bytes = 8 * 1024;
  std::uint64_t body_bytes = 64 * 1024;
  std::chrono::milliseconds idle_timeout{30'000};
};

// What the endpoint answers; pure, for the connection loop and for tests.
struct HttpAnswer {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  std::string body;
};
HttpAnswer answer_request(std::string_view method, std::string_view target);

// Resolves and binds `bind` (SO_REUSEADDR, backlog 128), logs "metrics
// endpoint listening", then serves connections until serving fails. Accepts
// only while `connections` (the process's budget, shared by every listener)
// has a slot, and holds at most 64 connections: one beyond is closed at once.
// Returns the resolution or bind error; in practice never returns otherwise.
boost::asio::awaitable<TaskResult> serve_metrics(
    std::string bind, HttpLimits limits = {},
    std::shared_ptr<SlotCounter> connections =
        std::make_shared<SlotCounter>(SlotCounter::kUnlimited));

}  // namespace driftwire
