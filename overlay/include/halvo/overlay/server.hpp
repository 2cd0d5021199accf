#pragma once
// The overlay page server: HTTP on 127.0.0.1 (pages, skin assets) and the WebSocket "/ws" that
// pushes the live monitor state and reload requests to the pages.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvo/overlay/manager.hpp"
#include "halvo/rt/time.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::overlay {

inline constexpr std::uint16_t OVERLAY_SERVER_PORT = 9876;
inline constexpr std::string_view SERVER_LOG_TARGET = "halvo_overlay::server";

inline constexpr std::chrono::seconds SEND_TIMEOUT{5};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{30};
inline constexpr std::chrono::seconds IDLE_CHECK_INTERVAL{5};

// The text of each published monitor snapshot, made once per publish and shared by every
// connection that sends it.
class MonitorFrames {
 public:
  using Frame = std::shared_ptr<const std::string>;
  // The frame of the receiver's newest snapshot, which is marked seen; null when the snapshot
  // cannot be serialised. `version`, when given, gets the snapshot's version.
  Frame take(OverlayManager::MonitorReceiver& rx, std::uint64_t* version = nullptr);

 private:
  std::mutex m_;
  std::uint64_t version_ = 0;
  Frame frame_;  // of version_
};

// How long a skin file must have been unchanged when it is read to be kept (some file systems
// keep times in whole seconds, or two).
inline constexpr std::chrono::milliseconds ASSET_SETTLE_TIME{2500};

// The bytes of skin files already served, each with what identified its file when it was read
// (device, inode, size, modification and change times). A request compares that with one stat
// of the file and reads it again when anything differs. A file changed shortly before it was
// read is not kept: time stamps can be coarser than the edits they would have to tell apart.
class AssetCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Read {
    Bytes bytes;
    Identity identity;
    std::int64_t read_at_ns = 0;  // the file system's clock when the read began
  };
  static constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;
  static constexpr std::size_t MAX_TOTAL_BYTES = std::size_t{16} << 20;
  static constexpr std::size_t MAX_FILES = 4096;

  // `settle`: how long a file must have been unchanged when it is read to be kept.
  explicit AssetCache(std::chrono::nanoseconds settle) : settle_ns_(settle.count()) {}

  // The identity of a regular file (links followed); nullopt for anything else or nothing.
  static std::optional<Identity> identify(const std::filesystem::path& path);
  // The whole regular file with the identity of what was read; nullopt when it cannot be read
  // or changed size while being read.
  static std::optional<Read> read(const std::filesystem::path& path);

  // The kept bytes of `path` when they were read from a file of this identity.
  Bytes find(const std::string& path, const Identity& identity);
  // Keeps a settled read of at most MAX_FILE_BYTES; when the cache would grow past its limits
  // it starts again empty.
  void keep(const std::string& path, const Read& read);

 private:
  struct Entry {
    Identity identity;
    Bytes bytes;
  };
  std::int64_t settle_ns_;
  std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t total_ = 0;
};

// The pages connected to "/ws", pushed to by one task (ws_push_task).
class WsPush;
std::shared_ptr<WsPush> make_ws_push();

// Shared by every route; each request and connection works on copies.
struct OverlayServerState {
  OverlayManager::CatalogReceiver catalog;
  OverlayManager::ReloadReceiver reload;
  OverlayManager::MonitorReceiver monitor;
  std::shared_ptr<MonitorFrames> frames = std::make_shared<MonitorFrames>();
  std::shared_ptr<WsPush> push = make_ws_push();
  std::shared_ptr<AssetCache> assets = std::make_shared<AssetCache>(ASSET_SETTLE_TIME);
};

// What one client may hold of the server; tests shorten them.
struct ServerLimits {
  // From the connection (or the first byte of a further request) to the end of its header.
  rt::Duration header_timeout = std::chrono::seconds(10);
  // Between requests on a kept-alive connection, and for writing one answer.
  rt::Duration idle_timeout = std::chrono::seconds(30);
  // HTTP connections served at once. Past it the connection waiting longest for its request
  // header is closed to make room; when none waits, the new one is answered 503 and closed.
  // An upgraded "/ws" connection no longer counts.
  std::size_t max_http_connections = 256;
  // Descriptors kept free below the process's limit: once fewer are left, the connection
  // waiting longest for its header is closed for each one accepted.
  std::size_t descriptor_reserve = 64;
  // Bytes of one "/ws" connection still waiting in its socket before a send; past it the page
  // is treated as stalled.
  std::size_t ws_queue_limit = std::size_t{1} << 20;
  // A skin file changed less than this before it was read is read again for the next request.
  std::chrono::nanoseconds asset_settle_time = ASSET_SETTLE_TIME;
};

// The request header, target included; a request may not carry a body.
inline constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 8 * 1024;

struct OverlayServerOptions {
  // The port to listen on; 0 picks a free one (tests). The Host and Origin checks accept the
  // port actually bound, which is OVERLAY_SERVER_PORT in production.
  std::uint16_t port = OVERLAY_SERVER_PORT;
  // Called once the listener is bound, with its port.
  std::function<void(std::uint16_t)> on_listening;
  ServerLimits limits;
};

// Loads the stored choices, publishes the first catalogue, binds 127.0.0.1 and serves for the
// life of the process (ends after a failed bind or a server error, with one error record).
rt::Task<void> overlay_server_task(std::shared_ptr<OverlayManager> manager, OverlayServerOptions options = {});

// One HTTP answer, independent of the transport.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  AssetCache::Bytes shared_body;  // when set, the body instead of `body` (kept skin files)

  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

struct WidgetQuery {
  std::string overlay;
};

// application/x-www-form-urlencoded; refusals are "Failed to deserialize query string: …".
rt::Result<WidgetQuery> parse_widget_query(std::string_view query);

HttpAnswer overlay_page_handler(const OverlayServerState& state);
HttpAnswer desktop_page_handler(const OverlayServerState& state);
HttpAnswer widget_handler(const OverlayServerState& state, const WidgetQuery& query);
// `name` and `rest` percent-decoded; the file is read on the blocking pool.
rt::Task<HttpAnswer> overlay_asset_handler(const OverlayServerState& state, std::string name, std::string rest);

// What the transport saw of one request.
struct HttpRequestView {
  std::string_view method;
  std::string_view target;  // path and query as sent
  std::vector<std::string_view> hosts;    // every Host header
  std::vector<std::string_view> origins;  // every Origin header
  bool websocket_upgrade = false;
};

struct RouteResult {
  bool upgrade = false;  // accept the WebSocket; `answer` unused
  HttpAnswer answer;
};

// Host check, path, method and parameter rules, then the handler. `port` is the bound port.
rt::Task<RouteResult> route_overlay_request(const OverlayServerState& state, const HttpRequestView& request,
                                            std::uint16_t port);

// The WebSocket side of one connection, as the push needs it. Its calls never overlap; the
// connection closes when the sink goes.
class WsTextSink {
 public:
  enum class Sent { ok, failed, timed_out, pending };
  virtual ~WsTextSink() = default;
  // Writes one text frame as far as the socket takes it at once, from any thread, never
  // waiting: `pending` when the rest is left to `finish`; `timed_out` when the page has stopped
  // reading (too much already waits for it). After `failed` or `timed_out` every later write
  // fails.
  virtual Sent write_now(std::shared_ptr<const std::string> text) = 0;
  // On the connection's executor: the rest of the frame `write_now` left pending, within
  // SEND_TIMEOUT (`timed_out` when the limit passed first).
  virtual rt::Task<Sent> finish() = 0;
};

// Compact JSON of the snapshot, or the serialisation error.
rt::Result<std::string> monitor_state_to_json(const core::MonitorSnapshot& snapshot);

// One pass over the connected pages for every monitor change and reload request of `state`,
// for as long as both channels are open. Spawned once by the server.
rt::Task<void> ws_push_task(OverlayServerState state);

// One page: the state at once, then what ws_push_task writes for it (the state after every
// change, "reload" after every reload request); ends after a failed or slow send past the
// first, or after IDLE_TIMEOUT without a successful send.
rt::Task<void> overlay_ws_client_task(std::unique_ptr<WsTextSink> connection, OverlayServerState state);

}  // namespace halvo::overlay
