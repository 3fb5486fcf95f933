// The TCP socket under the upstream connection's TLS layer. The TLS layer
// asks for at most one record (about 17 KB) per read; this socket takes large
// pieces from the kernel instead and serves the TLS layer's reads from memory,
// so that a busy wss connection costs one recv per large piece. Its owner
// learns when a read has to go to the kernel (and may wait there), so that
// work batched across reads served from memory is never held back while the
// relay is silent.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <memory>

namespace driftwire {

class BulkReadSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  static constexpr std::size_t kReadBytes = std::size_t{256} << 10;

  explicit BulkReadSocket(socket_type socket)
      : socket_(std::move(socket)), buffer_(new std::uint8_t[kReadBytes]) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
  socket_type& socket() noexcept { return socket_; }

  // Bytes read from the kernel that no read has taken yet.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  // Called whenever a read finds nothing buffered and goes to the kernel.
  void before_kernel_read(std::function<void()> hook) { before_kernel_read_ = std::move(hook); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    BulkReadSocket& self;
    MutableBuffers buffers;
    bool started = false;

    template <class Op>
    void operator()(Op& op, boost::system::error_code ec = {}, std::size_t n = 0) {
      namespace net = boost::asio;
      if (!started) {
        started = true;
        // Completing before the initiating call returns is not allowed: even
        // when the bytes are at hand, complete through the executor. The TLS
        // layer asks for zero bytes to complete a read it served itself "as
        // if posted": that read must not wait for the kernel either.
        if (self.buffered() > 0 || net::buffer_size(buffers) == 0) return net::post(std::move(op));
        if (self.before_kernel_read_) self.before_kernel_read_();
        return self.socket_.async_read_some(net::buffer(self.buffer_.get(), kReadBytes),
                                            std::move(op));
      }
      if (self.buffered() == 0) {  // the kernel read has completed
        if (ec) return op.complete(ec, 0);
        self.begin_ = 0;
        self.end_ = n;
      }
      const std::size_t copied =
          net::buffer_copy(buffers, net::buffer(self.buffer_.get() + self.begin_, self.buffered()));
      self.begin_ += copied;
      op.complete({}, copied);
    }
  };

  socket_type socket_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::function<void()> before_kernel_read_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace driftwire
