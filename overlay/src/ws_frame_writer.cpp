#include "ws_frame_writer.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace halvo::overlay::detail {

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Bytes written to the socket that the peer has not taken yet.
std::size_t unsent_bytes(tcp::socket& s) {
  int n = 0;
  if (::ioctl(s.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// The push side of an upgraded "/ws" connection. The page never gets anything but whole text
// frames, written straight to the socket (from the push's pass): the frame's header and the
// shared text go out in one call without a copy, and only a page whose socket is full waits
// for an asynchronous write.
class SocketTextSink final : public WsTextSink {
 public:
  SocketTextSink(tcp::socket socket, ConnectionDeadline deadline, std::size_t queue_limit)
      : socket_(std::move(socket)),
        deadline_(std::move(deadline)),
        queue_limit_(queue_limit),
        // Asking the kernel for the queue costs a system call: done once per this many bytes,
        // so a page is found stalled at most that much past its limit.
        check_every_(std::max<std::size_t>(1, std::min<std::size_t>(queue_limit / 16, 64 * 1024))) {
    deadline_.rebind(socket_);
    deadline_.disarm();
    // Each frame is a whole message: Nagle's delay would only hold it back.
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  Sent write_now(std::shared_ptr<const std::string> text) override {
    if (broken_) return Sent::failed;
    // Marked before the write: a frame cut short leaves half of it on the wire, and nothing
    // may follow it.
    broken_ = true;
    // The kernel buffers absorb minutes of pushes to a page that stopped reading; this many
    // bytes still waiting already count as a stalled send.
    unchecked_ += text->size();
    if (unchecked_ >= check_every_ || text->size() > queue_limit_) {
      unchecked_ = 0;
      if (unsent_bytes(socket_) + text->size() > queue_limit_) return Sent::timed_out;
    }
    const std::size_t header_size = frame_header(text->size(), header_);
    std::array<net::const_buffer, 2> frame{net::buffer(header_.data(), header_size), net::buffer(*text)};
    const std::size_t total = header_size + text->size();
    const std::size_t written = send_some(frame);
    if (written == SEND_FAILED) return Sent::failed;
    if (written < total) {
      // The socket is full: the rest waits for the page, within the send limit.
      rest_ = frame;
      std::size_t skip = written;
      for (auto& b : rest_) {
        const std::size_t n = std::min(skip, b.size());
        b += n;
        skip -= n;
      }
      unfinished_ = std::move(text);
      return Sent::pending;
    }
    broken_ = false;
    return Sent::ok;
  }

  rt::Task<Sent> finish() override {
    deadline_.arm(SEND_TIMEOUT);
    auto [ec, n] = co_await net::async_write(socket_, rest_, use_tuple);
    (void)n;
    deadline_.disarm();
    unfinished_.reset();
    if (deadline_.expired()) co_return Sent::timed_out;
    if (ec) co_return Sent::failed;
    broken_ = false;
    co_return Sent::ok;
  }

 private:
  static constexpr std::size_t SEND_FAILED = static_cast<std::size_t>(-1);

  // An unmasked text frame with FIN set (the server side of the protocol).
  static std::size_t frame_header(std::size_t size, std::array<unsigned char, 10>& h) {
    h[0] = 0x81;
    if (size < 126) {
      h[1] = static_cast<unsigned char>(size);
      return 2;
    }
    if (size <= 0xffff) {
      h[1] = 126;
      h[2] = static_cast<unsigned char>(size >> 8);
      h[3] = static_cast<unsigned char>(size);
      return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
    return 10;
  }

  // What the socket takes at once (0 when it is full); SEND_FAILED when the connection is gone.
  std::size_t send_some(const std::array<net::const_buffer, 2>& frame) {
    iovec iov[2];
    for (std::size_t i = 0; i < 2; ++i) {
      iov[i].iov_base = const_cast<void*>(frame[i].data());
      iov[i].iov_len = frame[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return SEND_FAILED;
    }
  }

  tcp::socket socket_;
  ConnectionDeadline deadline_;
  std::size_t queue_limit_;
  std::size_t check_every_;
  std::size_t unchecked_ = 0;
  bool broken_ = false;
  // The frame the socket did not take whole, and what of it is left.
  std::array<unsigned char, 10> header_{};
  std::shared_ptr<const std::string> unfinished_;
  std::array<net::const_buffer, 2> rest_;
};

}  // namespace

std::unique_ptr<WsTextSink> make_socket_text_sink(tcp::socket socket, ConnectionDeadline deadline, std::size_t queue_limit) {
  return std::make_unique<SocketTextSink>(std::move(socket), std::move(deadline), queue_limit);
}

}  // namespace halvo::overlay::detail
