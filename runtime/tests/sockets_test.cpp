// The listener and the connections it hands out are close-on-exec and non-blocking from the call
// that makes them, and a connection is handed out however its arrival met the wait for it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvo/rt/fd.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/sockets.hpp"

using namespace halvo;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Counts the entries of /proc/self/fd. The count includes ".", ".." and the descriptor held by
// opendir, so only the difference between two counts is meaningful.
int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

// Makes a blocking connect to the loopback address. A failure is reported through EXPECT, and the
// descriptor is still returned.
rt::UniqueFd connect_to(std::uint16_t port) {
  rt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

struct Accepted {
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
};

// out is set only when the accept completes, so out.has_value() tells the caller that the wait has
// ended.
rt::Task<void> accept_into(tcp::acceptor& listener, std::optional<Accepted>& out) {
  auto [ec, socket] = co_await rt::accept_connection(listener);
  out = Accepted{ec, std::move(socket)};
}

// Ends on a byte, on end of stream or on an error. The caller only needs to know that the reactor
// ran this read.
rt::Task<void> read_one(tcp::socket& s, bool& done) {
  char c = 0;
  auto [ec, n] = co_await s.async_read_some(net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
  (void)ec;
  (void)n;
  done = true;
}

// rt is declared before listener because members are built in declaration order and the listener
// needs rt's executor. Binding to port 0 lets the system pick a port, which is then read back into
// port.
struct Server {
  rt::Runtime rt{rt::Runtime::manual()};
  tcp::acceptor listener{rt.executor()};
  std::uint16_t port = 0;

  Server() {
    boost::system::error_code ec;
    listener = rt::open_listener(rt.executor(), tcp::endpoint(net::ip::address_v4::loopback(), 0), 16, ec);
    EXPECT_FALSE(ec) << ec.message();
    port = listener.local_endpoint().port();
  }
  // The accept is spawned and run until idle, so it is already waiting when meanwhile connects.
  // The call then waits up to 20s for the result and returns an empty Accepted if none comes.
  Accepted take(const std::function<void()>& meanwhile = {}) {
    std::optional<Accepted> got;
    rt.spawn(accept_into(listener, got));
    rt.run_until_idle();
    if (meanwhile) meanwhile();
    EXPECT_TRUE(rt.run_until([&] { return got.has_value(); }, 20s)) << "no connection handed out";
    return got ? std::move(*got) : Accepted{};
  }
};

TEST(Sockets, ListenerIsCloseOnExecAndNonBlocking) {
  Server s;
  ASSERT_TRUE(s.listener.is_open());
  EXPECT_TRUE(close_on_exec(s.listener.native_handle()));
  EXPECT_TRUE(non_blocking(s.listener.native_handle()));
}

// A connection must be handed out whether it arrived before the accept, while the accept was
// waiting, or while the reactor was busy with another socket.
TEST(Sockets, ConnectionsAreHandedOutCloseOnExecHoweverTheyArrive) {
  enum class Arrival { before_the_wait, during_the_wait, seen_by_the_reactor_unwaited };
  struct Case {
    const char* name;
    Arrival arrival;
  };
  const Case cases[] = {
      {"connected before the accept began", Arrival::before_the_wait},
      {"connected while the accept waits", Arrival::during_the_wait},
      // The reactor saw it while nothing waited on the listener: the wait must still end.
      {"readiness reported while nobody waited", Arrival::seen_by_the_reactor_unwaited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    rt::UniqueFd client;
    Accepted got;
    if (c.arrival == Arrival::before_the_wait) {
      client = connect_to(s.port);
      got = s.take();
    } else if (c.arrival == Arrival::during_the_wait) {
      got = s.take([&] { client = connect_to(s.port); });
    } else {
      // The first connection gets a parked read. The client then connects while no accept is
      // pending, and the byte written on first wakes the reactor. Only after that does the accept
      // begin.
      rt::UniqueFd first = connect_to(s.port);
      Accepted a = s.take();
      ASSERT_TRUE(a.socket);
      bool read = false;
      s.rt.spawn(read_one(*a.socket, read));
      s.rt.run_until_idle();
      client = connect_to(s.port);
      ASSERT_EQ(::write(first.get(), "x", 1), 1);
      ASSERT_TRUE(s.rt.run_until([&] { return read; }, 20s));  // the reactor has polled the listener too
      s.rt.run_until_idle();
      got = s.take();
    }
    ASSERT_FALSE(got.ec) << got.ec.message();
    ASSERT_TRUE(got.socket && got.socket->is_open());
    const int fd = got.socket->native_handle();
    EXPECT_TRUE(close_on_exec(fd));
    EXPECT_TRUE(non_blocking(fd));
    // The connection is the client's and carries its bytes.
    ASSERT_EQ(::write(client.get(), "ping", 4), 4);
    std::string seen(4, '\0');
    boost::system::error_code rec;
    // The socket is switched to blocking so that net::read waits for all four bytes.
    got.socket->non_blocking(false, rec);
    net::read(*got.socket, net::buffer(seen), rec);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(seen, "ping");
  }
}

TEST(Sockets, ListenerOnATakenPortFailsAndHoldsNothing) {
  Server first;
  const int before = open_descriptors();
  boost::system::error_code ec;
  tcp::acceptor second =
      rt::open_listener(first.rt.executor(), tcp::endpoint(net::ip::address_v4::loopback(), first.port), 16, ec);
  // The failed open must close its own socket. An unchanged descriptor count shows this.
  EXPECT_EQ(ec, net::error::address_in_use);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(open_descriptors(), before);
}

// Closing the listener ends the pending accept with operation_aborted. The check dereferences
// got->socket, so the result still holds a socket, which is closed.
TEST(Sockets, ClosedListenerEndsTheWait) {
  Server s;
  std::optional<Accepted> got;
  s.rt.spawn(accept_into(s.listener, got));
  s.rt.run_until_idle();
  boost::system::error_code ignored;
  s.listener.close(ignored);
  ASSERT_TRUE(s.rt.run_until([&] { return got.has_value(); }, 20s));
  EXPECT_EQ(got->ec, net::error::operation_aborted);
  EXPECT_FALSE(got->socket->is_open());
}

}  // namespace
