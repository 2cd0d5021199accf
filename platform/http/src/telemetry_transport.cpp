#include "halvo/platform/http/telemetry_transport.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "halvo/platform/http/client.hpp"

namespace halvo::platform::http {
namespace {

using telemetry::PostResult;

class HttpsTransport final : public telemetry::Transport {
 public:
  explicit HttpsTransport(TransportOptions o) : opts_(std::move(o)) {
    if (auto s = start(); !s) throw std::runtime_error(s.error());
  }

  rt::Task<PostResult> post_json(std::string url, std::string body) override {
    if (url.rfind("https://", 0) != 0) co_return PostResult::failure("refused: only https URLs are sent (" + url + ")");
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // Named: g++ 12 destroys a closure temporary inside a co_await expression twice.
    auto job = [opts = opts_, url = std::move(url), body = std::move(body), abandoned] {
      return send(opts, url, body, abandoned);
    };
    try {
      co_return co_await rt::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error& e) {
      // The exit flush gave up waiting: end the transfer too rather than hold the pool.
      if (e.code() == boost::asio::error::operation_aborted) abandoned->store(true);
      throw;
    }
  }

 private:
  // Runs on the blocking pool; owns copies of everything, as its caller may be gone.
  static PostResult send(const TransportOptions& opts, const std::string& url, const std::string& body,
                         std::shared_ptr<const std::atomic<bool>> abandoned) {
    Request request{url, body, {"content-type: application/json", "Expect:"}};  // no 100-continue round trip
    Options o;
    o.ca_file = opts.ca_file;
    o.timeout = opts.total_timeout;
    o.abandoned = std::move(abandoned);
    Outcome out = perform(request, o);
    if (!out) {
      std::string text = out.failure.reason;
      if (!out.failure.detail.empty()) text += ": " + out.failure.detail;
      return PostResult::failure(std::move(text));
    }
    return PostResult::response(out.response->status);
  }

  TransportOptions opts_;
};

}  // namespace

std::shared_ptr<telemetry::Transport> make_telemetry_transport(TransportOptions options) {
  return std::make_shared<HttpsTransport>(std::move(options));
}

}  // namespace halvo::platform::http
