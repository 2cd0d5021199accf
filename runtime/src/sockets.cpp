/*
 * Opens TCP listeners and accepts connections through raw socket calls, so every descriptor is
 * close-on-exec and non-blocking from creation, then wraps them in Asio objects on the given
 * executor. raise_descriptor_limit lifts the open-file limit to its hard maximum.
 */
#include "halvo/rt/sockets.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvo::rt {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

error_code errno_code(int err) { return error_code(err, net::error::get_system_category()); }

}  // namespace

tcp::acceptor open_listener(const net::any_io_executor& ex, const tcp::endpoint& endpoint, int backlog,
                            error_code& ec) {
  tcp::acceptor listener(ex);
  ec.clear();
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    ec = errno_code(errno);
    return listener;
  }
  // Until assign succeeds the acceptor does not own fd, so it is closed here.
  listener.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return listener;
  }
  listener.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(backlog, ec);
  // Any failure after assign closes the acceptor, so the caller gets a closed listener and the
  // error in ec.
  if (ec) {
    error_code ignored;
    listener.close(ignored);
  }
  return listener;
}

Task<std::tuple<error_code, tcp::socket>> accept_connection(tcp::acceptor& listener) {
  for (;;) {
    // Starting a wait re-arms the reactor's watch, so a connection already pending ends it too.
    auto [wec] = co_await listener.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
    // A failed wait, such as a cancellation, returns its error with an unopened socket.
    if (wec) co_return std::tuple{wec, tcp::socket(listener.get_executor())};
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd =
        ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // Taken by nobody yet, or the peer gave up before it was taken: wait for the next one.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      co_return std::tuple{errno_code(err), tcp::socket(listener.get_executor())};
    }
    tcp::socket socket(listener.get_executor());
    error_code ec;
    // The protocol follows the peer's address family, so the same loop serves IPv4 and IPv6
    // listeners.
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    co_return std::tuple{ec, std::move(socket)};
  }
}

// Raises the soft limit to the hard one and returns the soft limit in force afterwards. That is
// the old limit if setrlimit fails, and 0 if getrlimit does.
std::size_t raise_descriptor_limit() noexcept {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return static_cast<std::size_t>(l.rlim_cur);
}

}  // namespace halvo::rt
