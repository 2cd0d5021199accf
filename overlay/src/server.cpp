// The listener, the HTTP connections and the WebSocket upgrade. The only Beast code of the
// overlay server; the routes and the push loop live in routes.cpp and ws_push.cpp.
#include <fcntl.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/timer.hpp"

namespace halvo::overlay {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

class BeastTextSink final : public WsTextSink {
 public:
  explicit BeastTextSink(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) { ws_.text(true); }

  rt::Task<bool> send_text(std::string text) override {
    if (broken_) co_return false;
    // Marked before the write: a cancelled write leaves half a frame on the wire, and nothing
    // may follow it.
    broken_ = true;
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), use_tuple);
    (void)n;
    if (ec) co_return false;
    broken_ = false;
    co_return true;
  }

 private:
  websocket::stream<tcp::socket> ws_;
  bool broken_ = false;
};

std::vector<std::string_view> header_values(const http::request<http::string_body>& req, http::field f) {
  std::vector<std::string_view> out;
  auto range = req.equal_range(f);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

template <class Body>
void set_fields(http::response<Body>& res, const HttpAnswer& a, bool keep_alive) {
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  for (const auto& [k, v] : a.headers) res.set(k, v);
  res.set(http::field::content_length, std::to_string(a.body.size()));
  res.keep_alive(keep_alive);
}

rt::Task<void> http_connection(tcp::socket socket, OverlayServerState state, std::uint16_t port) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    (void)n;
    if (ec) co_return;  // closed, or not HTTP
    http::request<http::string_body> req = parser.release();

    HttpRequestView view;
    view.method = std::string_view(req.method_string().data(), req.method_string().size());
    view.target = std::string_view(req.target().data(), req.target().size());
    view.hosts = header_values(req, http::field::host);
    view.origins = header_values(req, http::field::origin);
    view.websocket_upgrade = websocket::is_upgrade(req);
    RouteResult routed = co_await route_overlay_request(state, view, port);

    if (routed.upgrade) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      auto [aec] = co_await ws.async_accept(req, use_tuple);
      if (aec) co_return;
      co_await overlay_ws_client_task(std::make_unique<BeastTextSink>(std::move(ws)), std::move(state));
      co_return;
    }

    const bool keep_alive = req.keep_alive();
    const HttpAnswer& a = routed.answer;
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{static_cast<http::status>(a.status), req.version()};
      set_fields(res, a, keep_alive);
      http::response_serializer<http::empty_body> sr(res);
      std::tie(wec, n) = co_await http::async_write_header(socket, sr, use_tuple);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      set_fields(res, a, keep_alive);
      res.body() = std::move(routed.answer.body);
      std::tie(wec, n) = co_await http::async_write(socket, res, use_tuple);
    }
    if (wec || !keep_alive) {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Accept failures that a pause can cure (descriptors exhausted, a peer gone before accept).
bool transient_accept_error(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == beast::error_code(ENFILE, boost::system::system_category()) ||
         ec == beast::error_code(EPROTO, boost::system::system_category());
}

}  // namespace

rt::Task<void> overlay_server_task(std::shared_ptr<OverlayManager> manager, OverlayServerOptions options) {
  manager->refresh(load_overlay_prefs());
  OverlayServerState state{manager->subscribe_catalog(), manager->subscribe_reload(), manager->subscribe_monitor()};

  auto ex = co_await net::this_coro::executor;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Programs the application starts must not inherit the listener (it would outlive us).
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    rt::log_error(SERVER_LOG_TARGET, "Failed to start overlay server on port {}: {}", options.port, ec.message());
    co_return;
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  rt::log_info(SERVER_LOG_TARGET, "Overlay server listening on http://127.0.0.1:{}", port);
  rt::log_info(SERVER_LOG_TARGET, "  OBS:     http://127.0.0.1:{}/", port);
  rt::log_info(SERVER_LOG_TARGET, "  Desktop: http://127.0.0.1:{}/desktop", port);
  rt::log_info(SERVER_LOG_TARGET, "  WS:      ws://127.0.0.1:{}/ws", port);
  if (options.on_listening) options.on_listening(port);

  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
    if (aec) {
      if (transient_accept_error(aec)) {
        co_await rt::sleep(std::chrono::milliseconds(100));
        continue;
      }
      rt::log_error(SERVER_LOG_TARGET, "Overlay server error: {}", aec.message());
      co_return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // One strand per connection: a send and its time-limit sleep run as two branches, and the
    // winner cancels the loser; on a strand they never run at the same moment.
    net::co_spawn(net::make_strand(ex), http_connection(std::move(socket), state, port), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        rt::log_error(SERVER_LOG_TARGET, "connection task failed: {}", x.what());
      } catch (...) {
      }
    });
  }
}

}  // namespace halvo::overlay
