// The listener, the HTTP connections and the WebSocket upgrade. The only Beast code of the
// overlay server; the routes and the push loop live in routes.cpp and ws_push.cpp, the frames
// of an upgraded connection in ws_frame_writer.cpp.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "connection_deadline.hpp"
#include "halvo/overlay/server.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/sockets.hpp"
#include "halvo/rt/deadline.hpp"
#include "halvo/rt/utf8.hpp"
#include "halvo/rt/watch.hpp"
#include "ws_frame_writer.hpp"

namespace halvo::overlay {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using detail::ConnectionDeadline;
using detail::make_socket_text_sink;

using Request = http::request<http::empty_body>;

std::vector<std::string_view> header_values(const Request& req, http::field f) {
  std::vector<std::string_view> out;
  auto range = req.equal_range(f);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

template <class Body>
void set_fields(http::response<Body>& res, const HttpAnswer& a, bool keep_alive) {
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  for (const auto& [k, v] : a.headers) res.set(k, v);
  res.set(http::field::content_length, std::to_string(a.body_bytes().size()));
  res.keep_alive(keep_alive);
}

// No route takes a body: 413 for a declared one, 400 for a transfer coding that does not end in
// "chunked" (the length of such a request cannot be known); 0 for a request without a body.
unsigned body_refusal(const Request& req, bool body_follows) {
  bool coded = false;
  std::string_view last;
  auto range = req.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    coded = true;
    std::string_view v(it->value().data(), it->value().size());
    std::size_t pos = 0;
    while (pos <= v.size()) {
      const std::size_t comma = std::min(v.find(',', pos), v.size());
      const std::string_view item = rt::trim_ascii_space(v.substr(pos, comma - pos));
      if (!item.empty()) last = item;
      pos = comma + 1;
    }
  }
  if (coded) return rt::iequals_ascii(last, "chunked") && req.count(http::field::content_length) == 0 ? 413 : 400;
  return body_follows ? 413 : 0;
}

// Frees its place among the HTTP connections when dropped (or upgraded).
class HttpSlot {
 public:
  explicit HttpSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
  HttpSlot(HttpSlot&& o) noexcept : open_(std::move(o.open_)) {}
  HttpSlot& operator=(HttpSlot&&) = delete;
  ~HttpSlot() { release(); }
  void release() {
    if (open_) open_->fetch_sub(1);
    open_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

// The HTTP connections waiting for a request header (the first or a kept-alive one's next),
// longest waiting first. When every place is taken or no descriptor is left, the one waiting
// longest is closed to make room: a client that sends its request at once is then served
// however many connections hold a half-sent header.
class HeaderWaits {
  struct Item {
    ConnectionDeadline::Closer closer;
    bool closed = false;
  };
  using List = std::list<std::shared_ptr<Item>>;

 public:
  // One connection's place in the list while it waits.
  class Wait {
   public:
    explicit Wait(std::shared_ptr<HeaderWaits> all) : all_(std::move(all)) {}
    Wait(Wait&& o) noexcept : all_(std::move(o.all_)), item_(std::move(o.item_)), pos_(o.pos_) {}
    Wait& operator=(Wait&&) = delete;
    ~Wait() {
      if (all_) (void)received();
    }
    void start(ConnectionDeadline::Closer closer) {
      auto item = std::make_shared<Item>(Item{std::move(closer)});
      std::lock_guard l(all_->m_);
      pos_ = all_->list_.insert(all_->list_.end(), item);
      item_ = std::move(item);
    }
    // The header has come: false when the connection was closed to make room meanwhile.
    bool received() {
      if (!item_) return true;
      std::lock_guard l(all_->m_);
      const bool closed = item_->closed;
      if (!closed) all_->list_.erase(pos_);
      item_.reset();
      return !closed;
    }

   private:
    std::shared_ptr<HeaderWaits> all_;
    std::shared_ptr<Item> item_;
    List::iterator pos_;
  };

  // Closes the connection waiting longest; `closed` runs once its descriptor is free. False
  // when none waits.
  bool close_longest(std::function<void()> closed = {}) {
    std::shared_ptr<Item> item;
    {
      std::lock_guard l(m_);
      if (list_.empty()) return false;
      item = std::move(list_.front());
      list_.pop_front();
      item->closed = true;
    }
    item->closer.close(std::move(closed));
    return true;
  }

 private:
  std::mutex m_;
  List list_;
};

// Drops what the client has already sent, so that the close that follows does not reset the
// answer away before the client has read it.
void drop_unread(int fd) {
  char buf[4096];
  for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
}

rt::Task<void> write_refusal(tcp::socket& socket, unsigned status, unsigned version) {
  http::response<http::empty_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_length, "0");
  res.keep_alive(false);
  auto [ec, n] = co_await http::async_write(socket, res, use_tuple);
  (void)ec;
  (void)n;
}

rt::Task<void> http_connection(tcp::socket socket, OverlayServerState state, std::uint16_t port, HttpSlot slot,
                               HeaderWaits::Wait waiting, ServerLimits limits) {
  const auto strand = co_await net::this_coro::executor;
  ConnectionDeadline deadline(strand, socket);
  beast::flat_buffer buffer(2 * MAX_REQUEST_HEADER_BYTES);
  // Reads and writes are first tried at once, and waited for only when the socket is not ready:
  // a request already received and an answer the socket takes whole cost no hand-over to the
  // reactor or to another thread. (The flag concerns only such direct calls.)
  beast::error_code nb;
  socket.non_blocking(true, nb);
  if (nb) co_return;
  for (std::uint64_t served = 0;; ++served) {
    // A client that keeps its requests coming is served in turns with the other connections:
    // answered at once, it would otherwise never give its thread back.
    if (served > 0 && served % 16 == 0) co_await net::post(strand, net::use_awaitable);
    waiting.start(deadline.closer());
    if (served > 0 && buffer.size() == 0) {
      // Kept alive: the next request must begin within the idle limit. Its first bytes are
      // read by the wait itself.
      deadline.arm(limits.idle_timeout);
      auto [wec, got] = co_await socket.async_read_some(buffer.prepare(MAX_REQUEST_HEADER_BYTES), use_tuple);
      if (wec || deadline.expired()) co_return;
      buffer.commit(got);
    }
    deadline.arm(limits.header_timeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MAX_REQUEST_HEADER_BYTES);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == net::error::would_block) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_header(socket, buffer, parser, use_tuple);
      (void)n;
    }
    if (ec) co_return;  // closed, not HTTP, too large or too slow
    if (!waiting.received()) co_return;  // closed to make room
    const bool body_follows = !parser.is_done();
    Request req = parser.release();

    deadline.arm(limits.idle_timeout);  // for the answer, however it is written
    // The method comes first: any but GET and HEAD gets its refusal from the router, body or
    // not. A body is never read: after the answer the connection closes, as its remaining
    // bytes would otherwise be read as the next request.
    const bool read_method = req.method() == http::verb::get || req.method() == http::verb::head;
    const unsigned refusal = body_refusal(req, body_follows);
    if (refusal != 0 && read_method) {
      co_await write_refusal(socket, refusal, req.version());
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      drop_unread(socket.native_handle());
      co_return;
    }

    HttpRequestView view;
    view.method = std::string_view(req.method_string().data(), req.method_string().size());
    view.target = std::string_view(req.target().data(), req.target().size());
    view.hosts = header_values(req, http::field::host);
    view.origins = header_values(req, http::field::origin);
    view.websocket_upgrade = websocket::is_upgrade(req);
    RouteResult routed = co_await route_overlay_request(state, view, port);

    if (routed.upgrade) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      deadline.rebind(ws.next_layer());
      deadline.arm(limits.header_timeout);
      auto [aec] = co_await ws.async_accept(req, use_tuple);
      if (aec) co_return;
      slot.release();
      // Beast is done with the connection: the push writes its frames itself.
      tcp::socket upgraded(std::move(ws.next_layer()));
      co_await overlay_ws_client_task(
          make_socket_text_sink(std::move(upgraded), std::move(deadline), limits.ws_queue_limit),
          std::move(state));
      co_return;
    }

    const bool keep_alive = req.keep_alive() && refusal == 0;
    const HttpAnswer& a = routed.answer;
    beast::error_code wec;
    std::size_t n = 0;
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{static_cast<http::status>(a.status), req.version()};
      set_fields(res, a, keep_alive);
      http::response_serializer<http::empty_body> sr(res);
      http::write_header(socket, sr, wec);
      if (wec == net::error::would_block) std::tie(wec, n) = co_await http::async_write_header(socket, sr, use_tuple);
    } else {
      // The body is written from where the answer holds it (a kept skin file is not copied).
      http::response<http::span_body<const char>> res{static_cast<http::status>(a.status), req.version()};
      set_fields(res, a, keep_alive);
      const std::string_view body = a.body_bytes();
      res.body() = {body.data(), body.size()};
      http::response_serializer<http::span_body<const char>> sr(res);
      http::write(socket, sr, wec);
      if (wec == net::error::would_block) std::tie(wec, n) = co_await http::async_write(socket, sr, use_tuple);
    }
    (void)n;
    if (wec || deadline.expired() || !keep_alive) {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      if (refusal != 0) drop_unread(socket.native_handle());
      co_return;
    }
  }
}

// Above the connection cap: a fixed answer written straight into the fresh socket's empty send
// buffer, then closed.
void refuse_busy(tcp::socket& socket) {
  static constexpr std::string_view BUSY_ANSWER =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const int fd = socket.native_handle();
  (void)::send(fd, BUSY_ANSWER.data(), BUSY_ANSWER.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  drop_unread(fd);
  beast::error_code ignored;
  socket.close(ignored);
}

// Fewer than `reserve` descriptors left above the one just accepted (they are handed out lowest
// first, so its number tells how full the table is).
bool descriptors_near_limit(int fd, std::size_t reserve) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + reserve >= l.rlim_cur;
}

// Closes the connection waiting longest for its header and waits until its descriptor is free;
// false when none waits.
rt::Task<bool> close_longest_waiting(HeaderWaits& waits) {
  auto channel = rt::Watch<bool>::channel(false);
  auto tx = std::make_shared<rt::Watch<bool>::Sender>(std::move(channel.first));
  rt::Watch<bool>::Receiver freed = std::move(channel.second);
  if (!waits.close_longest([tx] { tx->send(true); })) co_return false;
  tx.reset();
  (void)co_await freed.changed();
  co_return true;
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
  state.assets = std::make_shared<AssetCache>(options.limits.asset_settle_time);

  auto ex = co_await net::this_coro::executor;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  beast::error_code ec;
  // No process the application or its web engine starts may inherit the listener (it would
  // hold the port after we are gone), nor a connection.
  tcp::acceptor acceptor = rt::open_listener(ex, endpoint, net::socket_base::max_listen_connections, ec);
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
  net::co_spawn(ex, ws_push_task(state), net::detached);

  auto open_http = std::make_shared<std::atomic<std::size_t>>(0);
  auto header_waits = std::make_shared<HeaderWaits>();
  for (;;) {
    auto [aec, socket] = co_await rt::accept_connection(acceptor);
    if (aec) {
      if (transient_accept_error(aec)) {
        // Out of descriptors: the connection waiting longest for its header gives up its own.
        const bool freed = co_await close_longest_waiting(*header_waits);
        if (!freed) co_await rt::sleep(std::chrono::milliseconds(100));
        continue;
      }
      rt::log_error(SERVER_LOG_TARGET, "Overlay server error: {}", aec.message());
      co_return;
    }
    if (open_http->load() >= options.limits.max_http_connections) {
      // Room is made by the connection waiting longest for its header; it leaves the count
      // once it has ended.
      if (!header_waits->close_longest()) {
        refuse_busy(socket);
        continue;
      }
    }
    open_http->fetch_add(1);
    const bool near_limit = descriptors_near_limit(socket.native_handle(), options.limits.descriptor_reserve);
    // One strand per connection: its operations and the watchdog of its time limits never run
    // at the same moment.
    net::co_spawn(net::make_strand(ex), http_connection(std::move(socket), state, port, HttpSlot(open_http),
                                                                  HeaderWaits::Wait(header_waits), options.limits),
                  [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        rt::log_error(SERVER_LOG_TARGET, "connection task failed: {}", x.what());
      } catch (...) {
      }
    });
    // Near the descriptor limit as well, one connection out before the next comes in: the rest
    // of the application keeps descriptors to work with, and accepting never has to fail.
    if (near_limit) (void)co_await close_longest_waiting(*header_waits);
  }
}

}  // namespace halvo::overlay
