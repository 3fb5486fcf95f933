/*
 * Prepares WebSocket frames in memory and sends ranges of them to one client from a background
 * thread. The constructor fills stream_ and offsets_, sets up TLS if asked and opens the listener;
 * run(), on the thread made by start(), accepts the client, does the handshakes and decides how
 * many frames are due. write_frames() maps those ever-growing frame numbers onto the looped stream
 * and write_all() pushes the bytes out; with renumbering, build_stream() rewrites the stream when
 * a new pass begins. The stop flag, the connection descriptor and the counters are atomic because
 * the owner's thread uses them while run() is going; the stream and the send times are plain and
 * belong to the thread until stop() has joined it.
 */
#include "relay_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "driftwire/core/decode.hpp"

namespace driftwire::bench {
namespace {

constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

// Prints OpenSSL's queued errors first, since the exception carries only the fixed text of `what`.
[[noreturn]] void fail(const char* what) {
  ERR_print_errors_fp(stderr);
  throw std::runtime_error(what);
}

// A self-signed P-256 certificate for "localhost" that is its own CA.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The caller owns both returned pointers. Issuer and subject are the same name and the
// certificate's own key signs it, so a client that trusts this one certificate can verify the
// server.
Identity make_identity() {
  Identity id;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  if (!id.key || !id.cert) fail("key generation");
  // The value 2 means X.509 version 3, the version that allows the extensions added below.
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, id.cert, id.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(id.cert, ext, -1) != 1) fail("certificate extension");
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0) fail("certificate signature");
  return id;
}

// The handshake reply RFC 6455 asks for: SHA-1 over the client's key and the protocol's fixed
// GUID, in base64. The 20-byte digest becomes 28 characters, well within `out`; the returned count
// leaves out the terminating NUL.
std::string websocket_accept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Lengths below 126 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
// big-endian length. A payload of 300 bytes gives 82 7E 01 2C. The mask bit stays clear, as it
// must for frames from a server.
void append_frame_header(std::vector<std::uint8_t>& out, std::size_t n) {
  out.push_back(0x82);  // FIN, binary
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> shift));
  }
}

// The head of a CBOR unsigned integer (major type 0) at `p`: its value and
// length; length 0 when there is none.
std::pair<std::uint64_t, std::size_t> read_uint(std::span<const std::uint8_t> p) {
  // A first byte above 0x1b is another major type or not a plain integer.
  if (p.empty() || p[0] > 0x1b) return {0, 0};
  if (p[0] < 0x18) return {p[0], 1};
  // First bytes 0x18 to 0x1b mean 1, 2, 4 or 8 value bytes follow: 19 03 E8 has n = 2 and yields
  // value 1000, length 3.
  const std::size_t n = std::size_t{1} << (p[0] - 0x18);
  if (p.size() < 1 + n) return {0, 0};
  std::uint64_t v = 0;
  for (std::size_t i = 1; i <= n; ++i) v = v << 8 | p[i];
  return {v, 1 + n};
}

// The shortest encoding of `v`, as DAG-CBOR requires.
std::vector<std::uint8_t> encode_uint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  if (v < 0x18) return {static_cast<std::uint8_t>(v)};
  int bytes = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(0x18 + (bytes == 1   ? 0
                                                  : bytes == 2 ? 1
                                                  : bytes == 4 ? 2
                                                               : 3)));
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

}  // namespace

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The SSL object does not own the socket given to it by SSL_set_fd, so freeing it here leaves
// closing to stop(), which the destructor runs before this member goes.
struct RelayStandIn::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

RelayStandIn::RelayStandIn(const std::vector<std::span<const std::uint8_t>>& messages, bool tls,
                           const std::string& pem_path, bool renumber) {
  if (renumber) {
    // The body's "seq" key (a three-letter text) with the frame's seq behind it.
    constexpr std::uint8_t kKey[] = {0x63, 's', 'e', 'q'};
    std::uint64_t lowest = UINT64_MAX, highest = 0;
    for (const auto& m : messages) {
      messages_.emplace_back(m.begin(), m.end());
      SeqField field;
      const auto decoded = decode_frame(m, 0);
      // A negative seq has a different CBOR major type, which read_uint() does not read.
      if (decoded && decoded->seq && *decoded->seq >= 0) {
        const auto seq = static_cast<std::uint64_t>(*decoded->seq);
        // The four key bytes may also turn up inside other data, so a match counts only if the
        // integer after it equals the decoded seq; otherwise the search resumes one byte further
        // on.
        for (auto at = std::search(m.begin(), m.end(), std::begin(kKey), std::end(kKey));
             at != m.end(); at = std::search(at + 1, m.end(), std::begin(kKey), std::end(kKey))) {
          const std::size_t offset = static_cast<std::size_t>(at - m.begin()) + sizeof kKey;
          const auto [value, length] = read_uint(m.subspan(offset));
          if (length != 0 && value == seq) {
            field = {offset, length, value};
            lowest = std::min(lowest, seq);
            highest = std::max(highest, seq);
            break;
          }
        }
      }
      seq_fields_.push_back(field);
    }
    // With seqs from 1000 to 1499 the span is 500, so pass 1 starts at 1500, just after the last
    // seq of pass 0. If no seq was found, highest stays below lowest and the span stays 0.
    if (highest >= lowest) seq_span_ = highest - lowest + 1;
    build_stream(0);
  } else {
    for (const auto& m : messages) {
      offsets_.push_back(stream_.size());
      append_frame_header(stream_, m.size());
      stream_.insert(stream_.end(), m.begin(), m.end());
    }
    offsets_.push_back(stream_.size());
  }

  if (tls) {
    tls_ = std::make_unique<Tls>();
    Identity id = make_identity();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, id.cert) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, id.key) != 1)
      fail("TLS context");
    std::FILE* f = std::fopen(pem_path.c_str(), "w");
    if (!f || PEM_write_X509(f, id.cert) != 1) fail("writing the certificate");
    std::fclose(f);
    // The context holds its own references to the certificate and key.
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, which getsockname() reads back. Listening already
  // here means a client can connect before start(); it waits in the backlog.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("relay listener");
  port_ = ntohs(a.sin_port);
}

RelayStandIn::~RelayStandIn() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Good for one run: stop_ is never cleared, so a thread started after stop() leaves run() without
// accepting.
void RelayStandIn::start(double rate, std::uint64_t limit, bool record_times) {
  thread_ = std::thread([this, rate, limit, record_times] { run(rate, limit, record_times); });
}

void RelayStandIn::stop() {
  stop_ = true;
  // Only shut down here; the close waits for the join, so the descriptor number cannot be reused
  // while run() may still be using it.
  if (const int fd = conn_fd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);  // ends a blocked write
  if (thread_.joinable()) thread_.join();
  if (const int fd = conn_fd_.exchange(-1); fd >= 0) ::close(fd);
}

// Returns true only when all n bytes went out; an error, a closed connection or stop() in
// mid-write gives false. bytes_ grows by payload handed over, without TLS overhead.
bool RelayStandIn::write_all(const std::uint8_t* data, std::size_t n) {
  while (n > 0 && !stop_) {
    ssize_t w;
    if (tls_) {
      w = SSL_write(tls_->ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    } else {
      w = ::send(conn_fd_, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
    }
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
    bytes_ += static_cast<std::uint64_t>(w);
  }
  return n == 0;
}

// Frames first .. first + count - 1 of the looped capture, in as few writes as
// the end of the stream allows.
void RelayStandIn::build_stream(std::uint64_t pass) {
  pass_ = pass;
  stream_.clear();
  offsets_.clear();
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const std::vector<std::uint8_t>& m = messages_[i];
    const SeqField& f = seq_fields_[i];
    offsets_.push_back(stream_.size());
    if (f.length == 0) {
      append_frame_header(stream_, m.size());
      stream_.insert(stream_.end(), m.begin(), m.end());
      continue;
    }
    // The new seq may need more bytes than the old: 65000 takes 3, but 66000 takes 5. The frame
    // header is therefore computed from the new size, while the CBOR map around it needs no
    // change, as maps count entries, not bytes.
    const std::vector<std::uint8_t> seq = encode_uint(f.value + pass * seq_span_);
    const auto at = m.begin() + static_cast<std::ptrdiff_t>(f.offset);
    append_frame_header(stream_, m.size() - f.length + seq.size());
    stream_.insert(stream_.end(), m.begin(), at);
    stream_.insert(stream_.end(), seq.begin(), seq.end());
    stream_.insert(stream_.end(), at + static_cast<std::ptrdiff_t>(f.length), m.end());
  }
  offsets_.push_back(stream_.size());
}

bool RelayStandIn::write_frames(std::size_t first, std::size_t count) {
  const std::size_t frames = offsets_.size() - 1;
  while (count > 0) {
    // A range that crosses the end of the stream is split there. With 3 frames, first = 5 and
    // count = 4 writes frame 2 alone, then frames 0 to 2 as pass 2, rebuilding the stream in
    // between if renumbering is on.
    const std::size_t i = first % frames;
    if (i == 0 && !seq_fields_.empty() && first / frames != pass_) build_stream(first / frames);
    const std::size_t k = std::min(count, frames - i);
    if (!write_all(stream_.data() + offsets_[i], offsets_[i + k] - offsets_[i])) return false;
    first += k;
    count -= k;
    sent_ += k;
  }
  return true;
}

bool RelayStandIn::handshake(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = tls_ ? SSL_read(tls_->ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // Header names are case-insensitive but the key is not, so the lowered copy serves only to find
  // the position and the value is cut from the original.
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view field = "\r\nsec-websocket-key:";
  const std::size_t at = lower.find(field);
  if (at == std::string::npos) return false;
  std::size_t begin = at + field.size();
  const std::size_t end = request.find("\r\n", begin);
  while (begin < end && request[begin] == ' ') ++begin;
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket_accept(std::string_view(request).substr(begin, end - begin)) + "\r\n\r\n";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.data());
  const std::uint64_t before = bytes_;
  const bool ok = write_all(bytes, response.size());
  bytes_ = before;  // count frames only
  return ok;
}

void RelayStandIn::run(double rate, std::uint64_t limit, bool record_times) {
  // Wakes every 100 ms so that stop() is noticed even if no client ever connects.
  pollfd p{listen_fd_, POLLIN, 0};
  while (!stop_ && ::poll(&p, 1, 100) <= 0) {
  }
  if (stop_) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the handshake, because write_all() sends plain replies through conn_fd_.
  conn_fd_ = fd;
  if (tls_) {
    tls_->ssl = SSL_new(tls_->ctx);
    SSL_set_fd(tls_->ssl, fd);
    if (SSL_accept(tls_->ssl) != 1) {
      ERR_print_errors_fp(stderr);
      return;
    }
  }
  if (!handshake(fd)) return;
  serving_ = true;

  const std::size_t frames = offsets_.size() - 1;
  if (record_times) send_times_.reserve(limit ? limit : frames);
  std::uint64_t next = 0;
  const std::int64_t t0 = monotonic_ns();
  while (!stop_ && (limit == 0 || next < limit)) {
    std::uint64_t due;
    if (rate > 0) {
      const double elapsed = static_cast<double>(monotonic_ns() - t0) / 1e9;
      // The number of messages that should be out by now, message 0 being due at once. At 1000 per
      // second and 2.5 ms elapsed it is 3; once those are sent, the thread sleeps until t0 + 3 ms.
      // After a late wake-up, everything overdue goes in one batch, so the average rate holds.
      due = static_cast<std::uint64_t>(elapsed * rate) + 1;
      if (due <= next) {
        const auto at = t0 + static_cast<std::int64_t>(static_cast<double>(next) / rate * 1e9);
        const timespec ts{at / 1'000'000'000, at % 1'000'000'000};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        continue;
      }
    } else {
      // About a megabyte of whole frames per write.
      std::size_t i = next % frames, bytes = 0;
      // Adds whole frames until kWriteBytes is reached, so the last may overshoot it: frames of
      // 300,000 bytes go four at a time.
      due = next;
      while (bytes < kWriteBytes) {
        bytes += offsets_[i + 1] - offsets_[i];
        ++due;
        i = (i + 1) % frames;
      }
    }
    if (limit) due = std::min(due, limit);
    if (record_times) {
      // The whole batch shares one time, taken before the write, so time spent blocked in the
      // socket counts towards the measured delay. Entry k belongs to message k of the looped
      // sequence.
      const std::int64_t now = monotonic_ns();
      for (std::uint64_t k = next; k < due; ++k) send_times_.push_back(now);
    }
    if (!write_frames(static_cast<std::size_t>(next), static_cast<std::size_t>(due - next))) return;
    next = due;
  }
  // Stay connected until told to stop, so the client sees no end of stream.
  while (!stop_) ::poll(nullptr, 0, 50);
}

}  // namespace driftwire::bench
