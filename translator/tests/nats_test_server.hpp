// A real nats-server for tests: JetStream on, a free loopback port, a
// temporary store; stopped and started again on the same port and store on
// demand, and killed with the test. Plus a small subscriber on the C client.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace driftwire::test {

class NatsServer {
 public:
  // `extra` goes to nats-server's command line (e.g. {"--auth", "s3cret"});
  // `config` (nats-server's own format) is written to a file and used when
  // not empty; `port` 0 picks a free one.
  explicit NatsServer(std::vector<std::string> extra = {}, std::string config = {},
                      std::uint16_t port = 0)
      : port_(port ? port : free_port()), extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_.path() / "store");
    if (!config.empty()) {
      dir_.write("server.conf", config);
      extra_.insert(extra_.end(), {"-c", (dir_.path() / "server.conf").string()});
    }
    start();
  }
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  void start() {
    std::vector<std::string> args = {"-js",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-sd",
                                     (dir_.path() / "store").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    child_.emplace(DW_NATS_SERVER, args, std::map<std::string, std::string>{}, dir_.path());
    // nats-server logs to standard error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child_->err().find("Server is ready") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "nats-server did not start:\n" << child_->err();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A clean stop (the store is complete on disk).
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait_exit(std::chrono::seconds(20));
    child_.reset();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return child_ ? child_->err() : std::string(); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::vector<std::string> extra_;
  std::optional<Child> child_;
};

// One message as a subscriber sees it.
struct NatsMessage {
  std::string subject;
  std::string msg_id;  // the Nats-Msg-Id header, empty when absent
  std::string data;
};

inline NatsMessage to_message(natsMsg* m) {
  NatsMessage out;
  out.subject = natsMsg_GetSubject(m);
  out.data.assign(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
  const char* id = nullptr;
  if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id) out.msg_id = id;
  return out;
}

// A connection of the C client, for subscribing and reading streams.
class NatsClient {
 public:
  explicit NatsClient(const std::string& url, const char* token = nullptr) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    if (token) natsOptions_SetToken(opts, token);
    const natsStatus s = natsConnection_Connect(&nc_, opts);
    natsOptions_Destroy(opts);
    EXPECT_EQ(s, NATS_OK) << nats_GetLastError(nullptr);
  }
  ~NatsClient() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    if (js_) jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  natsConnection* get() const { return nc_; }

  // A synchronous subscription; read it with next().
  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), NATS_OK);
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_Flush(nc_);  // the server knows the subscription from here on
    subs_.push_back(sub);
    return sub;
  }

  static std::optional<NatsMessage> next(
      natsSubscription* sub, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, timeout.count()) != NATS_OK) return std::nullopt;
    NatsMessage out = to_message(m);
    natsMsg_Destroy(m);
    return out;
  }

  // Every message of `stream`, in stream order; empty when there is none.
  std::vector<NatsMessage> read_stream(const std::string& stream) {
    std::vector<NatsMessage> out;
    if (!js_) natsConnection_JetStream(&js_, nc_, nullptr);
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return out;
    const std::uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    for (std::uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
      natsMsg* m = nullptr;
      if (js_GetMsg(&m, js_, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) continue;
      out.push_back(to_message(m));
      natsMsg_Destroy(m);
    }
    return out;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

}  // namespace driftwire::test
