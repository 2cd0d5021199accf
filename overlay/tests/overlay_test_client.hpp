/*
 * Wraps one non-blocking loopback TCP socket and keeps every received byte in a single input
 * string. pump() appends to that string, and take_response() and take_message() parse a complete
 * HTTP response or WebSocket message from its front and remove it. Both return nothing, and
 * consume nothing, until enough bytes have arrived. wait_on() pumps inside a runtime's run_until,
 * so the server under test and this client advance on one thread, while drain_until_eof() waits on
 * its own clock. The static helpers build outgoing bytes: an upgrade request and masked client
 * frames.
 */
#pragma once
// A plain-socket HTTP and WebSocket client for the server tests. It never blocks the test
// thread for long: `pump()` reads what has arrived, so tests can drive a manual runtime in
// between.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/rt/runtime.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay::testing {

class RawClient {
 public:
  // `rcvbuf` > 0: a small receive buffer, set before connecting (a page that stops reading).
  explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect runs while the socket is still blocking, so it has finished or failed with errno
    // before reads and writes are switched to non-blocking below.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Resets fd_ to -1, so a second call or the destructor does nothing; a later pump() then gets a
  // recv error on -1 and marks end of stream.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      // Waits at most one second for room in the send buffer. The poll result is ignored and send
      // is tried anyway, so a timeout only loops again. MSG_NOSIGNAL turns a closed peer into an
      // error, which is thrown, instead of a SIGPIPE.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // EAGAIN means the buffer filled between poll and send; the loop retries with the same
      // remaining bytes.
      if (n < 0 && errno != EAGAIN) throw std::runtime_error("send failed");
      if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads what is there (up to `limit` bytes); false once the peer has closed.
  bool pump(std::size_t limit = SIZE_MAX) {
    char buf[65536];
    // Stops at limit bytes buffered, at end of stream, or when nothing more is there right now
    // (EAGAIN). A recv error other than EAGAIN or EWOULDBLOCK also counts as end of stream.
    while (!eof_ && in_.size() < limit) {
      // Asks only for the room left under limit: with limit 10 and 4 bytes already buffered, at
      // most 6 are read.
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - in_.size()), 0);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        // total_ counts every byte ever received, unlike in_, which the take_ methods and callers
        // erase.
        total_ += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        eof_ = true;
      } else {
        break;
      }
    }
    return !eof_;
  }
  bool eof() const { return eof_; }
  std::string& input() { return in_; }
  std::size_t total_received() const { return total_; }

  // Drives the runtime (real sockets, virtual timers untouched) until `pred` holds.
  bool wait_on(rt::Runtime& rt, const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    // pump() runs inside the predicate, so each check sees the bytes the runtime's latest step
    // made the server send.
    return rt.run_until([&] {
      pump();
      return pred();
    }, limit);
  }

  // Reads and drops everything until the peer closes; no runtime needed once it has.
  bool drain_until_eof(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      // The input is thrown away each round, so this only reports whether and when the peer
      // closed.
      in_.clear();
      if (eof_) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      // Sleeps at most 20 ms for data before the next pump and deadline check.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  // --- HTTP ---
  struct Response {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;
    // With a repeated name this returns one of its values. An absent name gives an empty string,
    // so has() is needed to tell an absent header from an empty one.
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
  };

  // A complete response at the front of the input, taken from it. `head`: no body follows.
  std::optional<Response> take_response(bool head = false) {
    // Nothing is consumed until both the header block and the whole Content-Length body are
    // buffered; a partial response leaves in_ as it was.
    const auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Response r;
    std::string_view h(in_.data(), end);
    // Reads the three characters after a 9-byte "HTTP/1.1 " prefix, so "HTTP/1.1 404 Not Found"
    // gives 404.
    r.status = std::stoi(std::string(h.substr(9, 3)));
    // Every header line begins after a CRLF. The last one runs to the end of h, because h stops
    // just before the blank line.
    std::size_t pos = h.find("\r\n");
    while (pos != std::string_view::npos) {
      const std::size_t next = h.find("\r\n", pos + 2);
      std::string_view line = h.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      const auto colon = line.find(':');
      // Names are lower-cased and values trimmed, so header() and has() take lower-case names.
      r.headers.emplace(rt::ascii_lower(line.substr(0, colon)), std::string(rt::trim_ascii_space(line.substr(colon + 1))));
      pos = next;
    }
    std::size_t len = 0;
    // Without Content-Length the body is empty. With head set, a declared length is ignored,
    // because no body follows a HEAD answer.
    if (!head && r.has("content-length")) len = std::stoul(r.header("content-length"));
    // The body starts 4 bytes past the blank line: with end 40 and Content-Length 5, the response
    // is complete at 49 buffered bytes.
    if (in_.size() < end + 4 + len) return std::nullopt;
    r.body = in_.substr(end + 4, len);
    in_.erase(0, end + 4 + len);
    return r;
  }

  // --- WebSocket (server frames are unmasked; ours are masked) ---
  static std::string upgrade_request(std::uint16_t port, std::string_view extra_headers = {}) {
    // Uses a fixed key and version 13. extra_headers must end each of its lines with CRLF, and the
    // final CRLF here ends the header block.
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           std::string(extra_headers) + "\r\n";
  }

  struct Frame {
    int opcode;
    std::string payload;
  };
  // One whole message (continuation frames joined) from the front of the input.
  std::optional<Frame> take_message() {
    // pos walks frame by frame without consuming anything. Only when a frame with FIN is complete
    // are all the message's frames erased together, so a message split across reads is rebuilt on
    // a later call.
    std::size_t pos = 0;
    std::optional<Frame> msg;
    for (;;) {
      if (in_.size() < pos + 2) return std::nullopt;
      const auto b0 = static_cast<unsigned char>(in_[pos]);
      const auto b1 = static_cast<unsigned char>(in_[pos + 1]);
      // Server frames carry no mask bit or key, so the 7-bit length stands alone. 126 means a
      // 16-bit length follows in the next two bytes and 127 a 64-bit length in the next eight,
      // both big-endian.
      std::uint64_t len = b1 & 0x7f;
      std::size_t hdr = 2;
      if (len == 126) {
        if (in_.size() < pos + 4) return std::nullopt;
        len = (static_cast<unsigned char>(in_[pos + 2]) << 8) | static_cast<unsigned char>(in_[pos + 3]);
        hdr = 4;
      } else if (len == 127) {
        if (in_.size() < pos + 10) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[pos + 2 + i]);
        hdr = 10;
      }
      if (in_.size() < pos + hdr + len) return std::nullopt;
      const int opcode = b0 & 0x0f;
      // The first frame's opcode names the message; continuation frames only add payload.
      if (!msg) msg = Frame{opcode, {}};
      msg->payload.append(in_, pos + hdr, len);
      pos += hdr + len;
      // The FIN bit ends the message.
      if (b0 & 0x80) break;
    }
    in_.erase(0, pos);
    return msg;
  }

  // Always one final frame with the mask bit set. Lengths of 126 and up use the 16-bit extended
  // form: 200 bytes give 0xFE, 0x00, 0xC8.
  static std::string client_frame(int opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    // Each payload byte is XORed with mask byte i % 4, the masking a client frame needs.
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  }

 private:
  int fd_ = -1;
  // Received bytes not yet taken by take_response or take_message; input() lets callers read or
  // change them directly.
  std::string in_;
  std::size_t total_ = 0;
  // Once set, pump() no longer reads.
  bool eof_ = false;
};

}  // namespace halvo::overlay::testing
