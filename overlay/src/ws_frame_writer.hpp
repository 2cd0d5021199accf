#pragma once
// The push side of an upgraded "/ws" connection: whole text frames written straight to its
// socket.
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "connection_deadline.hpp"
#include "halvo/overlay/server.hpp"

namespace halvo::overlay::detail {

// A page that holds more than `queue_limit` bytes unread counts as stalled.
std::unique_ptr<WsTextSink> make_socket_text_sink(boost::asio::ip::tcp::socket socket, ConnectionDeadline deadline,
                                                  std::size_t queue_limit);

}  // namespace halvo::overlay::detail
