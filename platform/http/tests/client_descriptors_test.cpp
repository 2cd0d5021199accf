// What a request in flight holds open (its connection, libcurl's socket pairs, OpenSSL's files)
// is never in the descriptor table that a process started meanwhile would inherit.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "halvo/platform/http/client.hpp"
#include "halvo/rt/fd.hpp"

using namespace halvo;
namespace http = halvo::platform::http;

namespace {

// The descriptors of the process's shared table that an exec would keep, each with its target.
std::set<std::string> inheritable() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == self || fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    (void)!::readlink(link.c_str(), target, sizeof target - 1);
    out.insert(std::string(e->d_name) + " -> " + target);
  }
  ::closedir(d);
  return out;
}

TEST(HttpClientDescriptors, NothingOfARequestInFlightIsInheritable) {
  // A listener that takes the connection and never answers: the request stays in its TLS
  // handshake, with everything libcurl and OpenSSL opened for it still open.
  rt::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "https://localhost:" + std::to_string(ntohs(a.sin_port)) + "/";

  const std::set<std::string> before = inheritable();
  http::Outcome outcome;
  std::thread request([&] {
    http::Options o;
    o.timeout = std::chrono::minutes(2);  // only a fault lets it run out
    outcome = http::perform(http::Request{url, std::nullopt, {}}, o);
  });
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1) << "the request never connected";
  rt::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  // Its first bytes (the TLS hello) came: the transfer is under way.
  char hello[16];
  p = pollfd{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1);
  ASSERT_GT(::recv(peer.get(), hello, sizeof hello, MSG_PEEK), 0);

  EXPECT_EQ(inheritable(), before);

  peer.reset();  // the handshake fails and the request ends
  request.join();
  EXPECT_FALSE(outcome);
  EXPECT_EQ(inheritable(), before);
}

}  // namespace
