// A relay stand-in for the end-to-end bench: accepts one WebSocket client on
// loopback (plain or TLS) and serves a capture as a pre-built byte stream of
// binary frames in large writes, so that the relay side is never what limits
// the figures. Blocking sockets and OpenSSL on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace driftwire::bench {

class RelayStandIn {
 public:
  // `messages` are copied into the frame stream. With `tls`, a self-signed
  // certificate for "localhost" is made and written to `pem_path`, which the
  // client has to trust (SSL_CERT_FILE). With `renumber`, every pass over the
  // capture after the first carries seqs beyond the last pass's (each frame's
  // seq plus the pass times the capture's seq span), so that the translator's
  // durable outputs store them as new frames rather than skipping them as a
  // relay sending old frames again; each pass's stream is built when it starts.
  RelayStandIn(const std::vector<std::span<const std::uint8_t>>& messages, bool tls,
               const std::string& pem_path, bool renumber = false);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  int port() const noexcept { return port_; }

  // Serves the first client that connects: messages in capture order, looped,
  // `rate` messages per second (0: as fast as the socket takes them), at most
  // `limit` messages (0: until stop()). With `record_times`, the monotonic
  // time (ns) at which each message was handed to the socket is kept.
  void start(double rate, std::uint64_t limit, bool record_times);

  // True once the WebSocket handshake with the client is done.
  bool serving() const noexcept { return serving_.load(); }
  std::uint64_t messages_sent() const noexcept { return sent_.load(); }
  std::uint64_t bytes_sent() const noexcept { return bytes_.load(); }

  // Closes the connection and joins the thread; then send_times() is stable.
  void stop();
  const std::vector<std::int64_t>& send_times() const noexcept { return send_times_; }

 private:
  struct Tls;
  void run(double rate, std::uint64_t limit, bool record_times);
  bool handshake(int fd);
  bool write_all(const std::uint8_t* data, std::size_t n);
  bool write_frames(std::size_t first, std::size_t count);
  void build_stream(std::uint64_t pass);

  // Where a message's seq is encoded, for renumbering.
  struct SeqField {
    std::size_t offset = 0;
    std::size_t length = 0;  // 0: none found; the message goes out as it is
    std::uint64_t value = 0;
  };

  std::vector<std::uint8_t> stream_;  // every message as one unmasked binary frame
  std::vector<std::size_t> offsets_;  // frame i starts at offsets_[i]; one extra entry at the end
  std::vector<std::vector<std::uint8_t>> messages_;  // with renumbering only
  std::vector<SeqField> seq_fields_;
  std::uint64_t seq_span_ = 0;
  std::uint64_t pass_ = 0;  // the pass stream_ holds
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::vector<std::int64_t> send_times_;
};

// Monotonic clock in nanoseconds, the clock the bench's processes share.
std::int64_t monotonic_ns() noexcept;

}  // namespace driftwire::bench
