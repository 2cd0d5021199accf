#pragma once
// TCP sockets that no child process inherits: close-on-exec (and non-blocking) from the call
// that makes them. Marking a descriptor in a second call leaves a moment in which a process
// started on another thread (the web engine starts its own on the main thread) takes it along.
#include <cstddef>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "halvo/rt/wait.hpp"

namespace halvo::rt {

// A listener on `endpoint` (address reuse on, so a restart binds at once), listening with
// `backlog`. On failure `ec` says why and the acceptor holds nothing.
boost::asio::ip::tcp::acceptor open_listener(const boost::asio::any_io_executor& ex,
                                             const boost::asio::ip::tcp::endpoint& endpoint, int backlog,
                                             boost::system::error_code& ec);

// The next connection of a listener made by `open_listener`, on the listener's executor.
// Waits while none is pending; a connection that went away before it was taken is skipped.
Task<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& listener);

// Raises the soft limit on open descriptors to the hard one (a server holding many
// connections would otherwise stop accepting at the soft default of 1024); the soft limit
// reached afterwards.
std::size_t raise_descriptor_limit() noexcept;

}  // namespace halvo::rt
