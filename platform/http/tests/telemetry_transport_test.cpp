// Real delivery over TLS to tools/testing/tls_server.py with a CA made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "halvo/rt/log.hpp"
#include "halvo/rt/testing.hpp"
#include "halvo/rt/deadline.hpp"
#include "halvo/platform/http/telemetry_transport.hpp"
#include "halvo/telemetry/manager.hpp"
#include "support/tls_server.hpp"

using namespace halvo;
using namespace halvo::telemetry;
using halvo::platform::http::make_telemetry_transport;
using halvo::platform::http::TransportOptions;
using halvo::platform::http::testing::TlsServer;
using halvo::rt::TempDir;
using rt::json::Value;

namespace {

// The log source whose messages the tests count: a successful flush writes none, and a dropped
// batch writes exactly one.
constexpr const char* MANAGER = "halvo_telemetry::manager";

class HttpsTest : public ::testing::Test {
 protected:
  // The PKI comes from a script, so it is made once per suite. The TempDir lives on the heap so
  // that it outlives every test and is removed only in TearDownTestSuite.
  static void SetUpTestSuite() {
    pki_ = new TempDir();
    halvo::platform::http::testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Drains what is still queued on the manual runtime while rt and dir still exist, because
  // members are destroyed only after this body.
  ~HttpsTest() override { rt.run_until_idle(); }

  // Every server of one test records into the same requests.jsonl, so a test that starts several
  // must remove the file between them.
  TlsServer serve(int status = 200, std::vector<std::string> headers = {}, std::string cert = "server") {
    return TlsServer({pki_->path(), std::move(cert), status, "ignored body", std::move(headers)},
                     dir.path() / "requests.jsonl");
  }
  // Telemetry keeps its state in the test's folder. A nullopt `ca` leaves ca_file unset, which the
  // cases below treat as the system store.
  std::shared_ptr<Telemetry> make(const std::string& endpoint, std::optional<std::filesystem::path> ca) {
    TransportOptions o;
    o.ca_file = std::move(ca);
    return Telemetry::create(TelemetryConfig{endpoint, dir.path(), "0.1.1"}, make_telemetry_transport(o));
  }
  static std::filesystem::path trusted_ca() { return pki_->path() / "ca.crt"; }
  static std::filesystem::path other_ca() { return pki_->path() / "other-ca.crt"; }

  static TempDir* pki_;
  rt::VirtualTime vt;  // fixed timestamps; the requests themselves run in real time
  rt::Runtime rt{rt::Runtime::manual()};
  TempDir dir;
};
TempDir* HttpsTest::pki_ = nullptr;

// Recorded headers are [name, value] pairs, and the first exact match wins. "<missing>" makes an
// absent header show up in the failure message instead of throwing.
std::string header(const Value& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (h.at(0).get<std::string>() == name) return h.at(1).get<std::string>();
  return "<missing>";
}

TEST_F(HttpsTest, BatchIsPostedAsOneJsonArray) {
  auto server = serve();
  auto t = make("https://localhost:" + std::to_string(server.port()) + "/v1/track", trusted_ca());
  rt.block_on(t->init());
  rt.block_on(t->track("theme_changed", Value::parse(R"({"theme_id": "dark"})")));
  rt.block_on(t->track("ble_scan_started", Value::object()));
  // Capture starts only after init and track, so that only what the flush logs is checked.
  rt::LogCapture cap;
  rt.block_on(t->flush());
  EXPECT_TRUE(cap.texts(MANAGER).empty()) << ::testing::PrintToString(cap.texts(MANAGER));

  const auto requests = server.requests();
  // Both tracked events go out in a single request, as one JSON array in track order, sharing the
  // anonymous id and the configured version.
  ASSERT_EQ(requests.size(), 1u);
  const Value& r = requests[0];
  EXPECT_EQ(r.at("request_line"), "POST /v1/track HTTP/1.1");
  EXPECT_EQ(header(r, "content-type"), "application/json");
  const std::string id = rt.block_on(t->state()).anon_id->to_string();
  EXPECT_EQ(r.at("body"),
            "[{\"event\":\"theme_changed\",\"anonymousId\":\"" + id +
                "\",\"properties\":{\"theme_id\":\"dark\",\"version\":\"0.1.1\"},\"timestamp\":\"2024-01-02T03:04:05.000Z\"},"
                "{\"event\":\"ble_scan_started\",\"anonymousId\":\"" + id +
                "\",\"properties\":{\"version\":\"0.1.1\"},\"timestamp\":\"2024-01-02T03:04:05.000Z\"}]");
  // The declared length must equal the recorded body's byte count.
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.at("body").get<std::string>().size()));
}

TEST_F(HttpsTest, RefusedDeliveriesAreLoggedOnce) {
  struct Case {
    const char* name;
    const char* cert;  // what the server shows
    int status;
    std::vector<std::string> headers;
    std::optional<std::filesystem::path> ca;  // what the client trusts; nullopt: the system store
    std::string log_start;
    std::size_t requests;  // how many reached the server
  };
  // The transport's error text after this prefix varies, so each case compares only the prefix.
  const std::string tls_refused = "telemetry: batch of 2 dropped (transport error): ";
  const Case cases[] = {
      {"certificate from another CA", "server", 200, {}, other_ca(), tls_refused, 0},
      {"certificate unknown to the system store", "server", 200, {}, std::nullopt, tls_refused, 0},
      {"trusted CA, another host name", "wrong-name", 200, {}, trusted_ca(), tls_refused, 0},
      {"redirect not followed", "server", 302, {"Location: https://127.0.0.1:1/elsewhere"}, trusted_ca(),
       "telemetry: batch of 2 dropped (status=302 Found)", 1},
      {"server error", "server", 500, {}, trusted_ca(), "telemetry: batch of 2 dropped (status=500 Internal Server Error)", 1},
  };
  // Each case gets a fresh server and Telemetry. TLS refusals reach the server with 0 requests;
  // 302 and 500 show 1, which proves the redirect to port 1 was not followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "requests.jsonl");
    auto server = serve(c.status, c.headers, c.cert);
    auto t = make("https://127.0.0.1:" + std::to_string(server.port()) + "/v1/track", c.ca);
    rt.block_on(t->init());
    rt.block_on(t->track("x", Value::object()));
    rt.block_on(t->track("y", Value::object()));
    rt::LogCapture cap;
    rt.block_on(t->flush());
    const auto texts = cap.texts(MANAGER);
    ASSERT_EQ(texts.size(), 1u);
    // An rfind at position 0 that returns 0 means the text starts with log_start.
    EXPECT_EQ(texts[0].rfind(c.log_start, 0), 0u) << texts[0];
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST_F(HttpsTest, OnlyHttpsUrlsAreSent) {
  auto server = serve();
  // No CA is set, because the refusal comes before any connection is made.
  auto client = make_telemetry_transport({});
  // Plain http to a live server, another scheme and a relative path are all refused; the empty
  // record afterwards shows nothing reached the server.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/v1/track",
                                std::string("ftp://127.0.0.1/x"), std::string("/v1/track")}) {
    const PostResult r = rt.block_on(client->post_json(url, "[]"));
    EXPECT_FALSE(r.status) << url;
    EXPECT_EQ(r.error.rfind("refused: only https URLs are sent", 0), 0u) << r.error;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

namespace {

// The exit flush gives up on a request that hangs; the abandoned transfer must end too rather
// than hold the blocking pool (and the process exit) until its own time-out.
TEST(HttpsAbandon, AnAbandonedRequestIsAbortedPromptly) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // never accepted: the TLS handshake never gets an answer
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose the port, which this call reads back into addr.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/track";

  rt::Runtime rt(rt::Runtime::manual());
  TransportOptions o;
  // A ten-minute limit means that only the abandonment can end the transfer within the test's
  // minutes.
  o.total_timeout = std::chrono::minutes(10);
  auto client = make_telemetry_transport(o);
  std::optional<bool> answered;
  // `out` is a reference to `answered`, which outlives both run_until loops below. It becomes
  // false when the 50 ms timeout ends the wait before post_json answers.
  rt.spawn([](std::shared_ptr<Transport> c, std::string u, std::optional<bool>& out) -> rt::Task<void> {
    auto r = co_await rt::timeout(std::chrono::milliseconds(50), c->post_json(std::move(u), "[]"));
    out = r.has_value();
  }(client, url, answered));
  // Three minutes of real time only guards against the test hanging.
  ASSERT_TRUE(rt.run_until([&] { return answered.has_value(); }, std::chrono::minutes(3)));
  EXPECT_FALSE(*answered);
  // Far below the ten minutes the request itself would allow.
  EXPECT_TRUE(rt.run_until([&] { return rt.blocking_in_flight().load() == 0; }, std::chrono::minutes(3)));
  // The listener is closed only after the pool has drained, so the pending connection could not
  // have been the thing that ended the transfer.
  close(fd);
}

}  // namespace
