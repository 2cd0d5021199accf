#pragma once
// The time limit of one overlay server connection (server.cpp and ws_frame_writer.cpp).
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "halvo/rt/runtime.hpp"
#include "halvo/rt/deadline.hpp"

namespace halvo::overlay::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// One time limit of a connection at a time (header read, idle wait, send). A watchdog on the
// connection's strand cancels the socket once the clock passes the limit; arming again only
// moves the instant, so an operation costs no timer of its own and nothing is cancelled when
// it finishes in time. The watchdog wakes at most once per limit period.
class ConnectionDeadline {
  struct State;

 public:
  ConnectionDeadline(net::any_io_executor ex, tcp::socket& socket) : ex_(std::move(ex)), st_(std::make_shared<State>()) {
    st_->socket = &socket;
  }
  ConnectionDeadline(ConnectionDeadline&&) noexcept = default;
  ConnectionDeadline& operator=(ConnectionDeadline&&) = delete;
  ~ConnectionDeadline() {
    if (st_) st_->socket = nullptr;  // the watchdog ends at its next wake
  }
  void rebind(tcp::socket& socket) { st_->socket = &socket; }

  void arm(rt::Duration limit) {
    const rt::Instant at = rt::mono_now() + limit;
    st_->deadline = at;
    st_->expired = false;
    // A watchdog sleeping past the new instant would fire late: a new one takes over.
    if (!st_->watching || at < st_->wake_at) {
      st_->watching = true;
      st_->wake_at = at;
      net::co_spawn(ex_, watch(st_, ++st_->generation), net::detached);
    }
  }
  void disarm() { st_->deadline = rt::Instant::max(); }
  bool expired() const { return st_->expired; }

  // Closes the connection from any thread, on its strand; `closed` runs there afterwards, once
  // its descriptor is free (also when the connection had ended already).
  class Closer {
   public:
    void close(std::function<void()> closed) const {
      net::post(ex_, [st = st_, closed = std::move(closed)] {
        if (st->socket) {
          st->expired = true;
          beast::error_code ignored;
          st->socket->close(ignored);
        }
        if (closed) closed();
      });
    }

   private:
    friend class ConnectionDeadline;
    net::any_io_executor ex_;
    std::shared_ptr<State> st_;
  };
  Closer closer() const {
    Closer c;
    c.ex_ = ex_;
    c.st_ = st_;
    return c;
  }

 private:
  struct State {
    tcp::socket* socket = nullptr;
    rt::Instant deadline = rt::Instant::max();
    rt::Instant wake_at{};
    std::uint64_t generation = 0;
    bool watching = false;
    bool expired = false;
  };
  static rt::Task<void> watch(std::shared_ptr<State> st, std::uint64_t generation) {
    for (;;) {
      co_await rt::sleep_until(st->wake_at);
      if (st->generation != generation) co_return;  // replaced by a watchdog with an earlier wake
      if (!st->socket || st->deadline == rt::Instant::max()) break;
      if (rt::mono_now() >= st->deadline) {
        st->expired = true;
        beast::error_code ignored;
        st->socket->cancel(ignored);
        break;
      }
      st->wake_at = st->deadline;
    }
    st->watching = false;
  }

  net::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace halvo::overlay::detail
