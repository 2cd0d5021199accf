// The overlay server over real sockets: routes, methods, refusals, Host and Origin checks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "halvo/overlay/pages.hpp"
#include "halvo/overlay/server.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "overlay_server_fixture.hpp"

// Declared for posix_spawnp, which hands the test's environment to the spawned program.
extern char** environ;

using namespace halvo;
using namespace halvo::overlay;
using overlay::testing::RawClient;
using overlay::testing::ServerFixture;
using overlay::testing::TempEnv;
using overlay::testing::idle_snapshot;
using Response = RawClient::Response;
namespace fs = std::filesystem;


// Choices stored before start are loaded at start. The installed list holds only the built-in
// manifest, because no skin folders exist.
TEST_F(ServerFixture, StartsWithTheStoredChoicesAndLogsItsAddresses) {
  TempEnv::write(env.app_data() / "overlay_prefs.json", R"({"desktop":"neon","obs":"glow"})");
  rt::LogCapture cap;
  start();
  EXPECT_EQ(mgr->snapshot().prefs, (OverlayPrefs{"neon", "glow"}));
  EXPECT_EQ(mgr->snapshot().installed, std::vector<OverlayManifest>{builtin_overlay_manifest()});
  const std::string p = std::to_string(port.load());
  // Exactly four log lines under the server target, each with the port the fixture ended up
  // listening on.
  EXPECT_EQ(cap.texts(SERVER_LOG_TARGET), (std::vector<std::string>{
                                              "Overlay server listening on http://127.0.0.1:" + p,
                                              "  OBS:     http://127.0.0.1:" + p + "/",
                                              "  Desktop: http://127.0.0.1:" + p + "/desktop",
                                              "  WS:      ws://127.0.0.1:" + p + "/ws",
                                          }));
}

// Runs the server task without the fixture. A listener of the test's own holds the port first, so
// the server's bind must fail.
TEST(ServerBind, PortInUseGivesExactlyOneErrorRecord) {
  TempEnv env;
  auto [tx, rx] = rt::Watch<core::MonitorSnapshot>::channel(core::MonitorSnapshot{});
  auto mgr = std::make_shared<OverlayManager>(rx);
  // Someone else listens on the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left zero, so the kernel picks a free port, which getsockname reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);

  rt::LogCapture cap;
  rt::Runtime rt(rt::Runtime::manual());
  bool listening = false;
  // block_on returns once the task gives up. listening stays false, so the callback in the options
  // never ran.
  rt.block_on(overlay_server_task(mgr, OverlayServerOptions{taken, [&](std::uint16_t) { listening = true; }}));
  ::close(fd);
  EXPECT_FALSE(listening);
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, rt::LogLevel::error);
  EXPECT_EQ(records[0].target, SERVER_LOG_TARGET);
  EXPECT_EQ(records[0].text.rfind("Failed to start overlay server on port " + std::to_string(taken) + ": ", 0), 0u)
      << records[0].text;
  EXPECT_EQ(mgr->snapshot().installed.size(), 1u) << "the first refresh happens before the bind";
}

TEST_F(ServerFixture, PageRoutesFollowTheChoices) {
  skin("neon", "NEON-PAGE");
  start();
  // With no choices stored, every page route serves the page rendered for "default", and a query
  // string doesn't change the route.
  const Response root = get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body, render_overlay_page("default"));
  EXPECT_EQ(get("/overlay.html").body, root.body);
  EXPECT_EQ(get("/desktop").body, root.body);
  EXPECT_EQ(get("/?cache=1").body, root.body);

  // After the OBS choice changes, / and /overlay.html serve the neon skin while /desktop keeps the
  // old page.
  run(mgr->set_active_obs("neon"));
  EXPECT_NE(get("/").body.find("NEON-PAGE"), std::string::npos);
  EXPECT_NE(get("/overlay.html").body.find("<base href=\"/overlays/neon/\">"), std::string::npos);
  EXPECT_EQ(get("/desktop").body, root.body) << "the desktop choice is unaffected";
  run(mgr->set_active_desktop("neon"));
  EXPECT_NE(get("/desktop").body.find("NEON-PAGE"), std::string::npos);
}

TEST_F(ServerFixture, WidgetQuery) {
  skin("neon", "NEON-PAGE");
  skin("a b", "SPACED");
  start();
  // Every 400 body starts with this prefix, followed by the reason when one is given.
  const std::string refusal = "Failed to deserialize query string: ";
  struct Case {
    std::string target;
    int status;
    std::string body_part;
  };
  // The field name is case-sensitive, and a repeated field is refused. The value is
  // percent-decoded, '+' becomes a space, and the result must be UTF-8. Empty pairs and unknown
  // fields are ignored. A name without a valid folder falls back to the built-in page, with its
  // own base element.
  const Case cases[] = {
      {"/widget", 400, refusal + "missing field `overlay`"},
      {"/widget?", 400, refusal + "missing field `overlay`"},
      {"/widget?Overlay=neon", 400, refusal + "missing field `overlay`"},
      {"/widget?overlay=neon&overlay=neon", 400, refusal + "duplicate field `overlay`"},
      {"/widget?overlay=%FF", 400, refusal},
      {"/widget?overlay=ne%6Fn&x=1", 200, "NEON-PAGE"},
      {"/widget?x=1&&overlay=neon", 200, "NEON-PAGE"},
      {"/widget?overlay=a+b", 200, "SPACED"},
      {"/widget?overlay=..%5Cother", 200, "id=\"heart\""},
      {"/widget?overlay=", 200, "<base href=\"/overlays//\">"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.target << ": " << r.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.rfind(refusal, 0), 0u);
    }
  }
  // %2E%2E decodes to "..", so the page equals the one rendered for ".." directly.
  EXPECT_EQ(get("/widget?overlay=%2E%2E").body, render_overlay_page(".."));
}

TEST_F(ServerFixture, WidgetNameIsNoInjectionPoint) {
  start();
  // The decoded name appears only inside the href, re-escaped, so neither its quote nor its tags
  // come out raw.
  const Response r = get("/widget?overlay=x%22%3E%3C%2Fbase%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(r.body.find("\"></base>"), std::string::npos);
  EXPECT_NE(r.body.find("<base href=\"/overlays/x%22%3E%3C%2Fbase%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E/\">"),
            std::string::npos);
}

TEST_F(ServerFixture, Assets) {
  // The explicit length keeps the embedded NULs of the binary body.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  TempEnv::write(env.overlays() / "neon" / "img" / "logo.png", png);
  TempEnv::write(env.overlays() / "neon" / "style.CSS", "body{}");
  TempEnv::write(env.overlays() / "neon" / "both.css", "APPDATA");
  TempEnv::write(env.cwd_overlays() / "neon" / "both.css", "CWD");
  TempEnv::write(env.cwd_overlays() / "neon" / "only-cwd.js", "CWD-JS");
  TempEnv::write(env.overlays() / "a..b" / "x.css", "x");
  start();
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // The app-data copy wins over the working folder's copy. A backslash or a doubled slash still
  // separates segments, and escapes in the skin name are decoded. Any ".." in a name or path, a
  // drive prefix, an absolute path, an encoded separator in the skin name, or a NUL in the file
  // path gives 400. Folders, missing files and the built-in "default" name give 404, and so does a
  // NUL skin name.
  const Case cases[] = {
      {"/overlays/neon/img/logo.png", 200, "image/png", png},
      {"/overlays/neon/both.css", 200, "text/css; charset=utf-8", "APPDATA"},
      {"/overlays/neon/only-cwd.js", 200, "text/javascript; charset=utf-8", "CWD-JS"},
      {"/overlays/neon/style.CSS", 200, "application/octet-stream", "body{}"},
      {"/overlays/neon/img%5Clogo.png", 200, "image/png", png},  // a backslash separates
      {"/overlays/neon/img//logo.png", 200, "image/png", png},
      {"/overlays/ne%6Fn/img/logo.png", 200, "image/png", png},
      {"/overlays/neon/img/../../x.css", 400, plain, "invalid path"},
      {"/overlays/a..b/x.css", 400, plain, "invalid path"},
      {"/overlays/neon/..%5Cx.css", 400, plain, "invalid path"},
      {"/overlays/neon/C:%5Cx.css", 400, plain, "invalid path"},
      {"/overlays/neon/%2Fetc/passwd", 400, plain, "invalid path"},
      {"/overlays/neon/%5Cetc", 400, plain, "invalid path"},
      {"/overlays/ne%2Fon/x.css", 400, plain, "invalid path"},
      {"/overlays/ne%5Con/x.css", 400, plain, "invalid path"},
      {"/overlays/neon/both.css%00.png", 400, plain, "invalid path"},
      {"/overlays/neon/missing.css", 404, plain, "overlay asset not found"},
      {"/overlays/neon/img", 404, plain, "overlay asset not found"},
      {"/overlays/default/style.css", 404, plain, "overlay asset not found"},
      {"/overlays/%00/x.css", 404, plain, "overlay asset not found"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Bytes that don't decode to UTF-8 also get 400, but with a different message.
  const Response bad_utf8 = get("/overlays/neon/%FF.css");
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_NE(bad_utf8.body, "invalid path");
}

// Kept skin files are served only while their file is unchanged; each case changes a file that
// was served (and kept) before, the way editors, copies and imports do.
TEST_F(ServerFixture, KeptAssetsFollowEveryChangeOfTheirFile) {
  using Clock = fs::file_time_type::clock;
  // An hour back is far beyond the settle time set below, so backdated files count as settled.
  const auto an_hour_ago = Clock::now() - std::chrono::hours(1);
  const auto backdate = [&](const fs::path& p) { fs::last_write_time(p, an_hour_ago); };
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"rewritten in place, same size", [](const fs::path& p) { TempEnv::write(p, "BBBB"); }, 200, "BBBB"},
      {"rewritten, same size, old time put back (a copy keeping times)",
       [&](const fs::path& p) {
         TempEnv::write(p, "DDDD");
         backdate(p);
       },
       200, "DDDD"},
      {"replaced by a rename",
       [](const fs::path& p) {
         TempEnv::write(p.string() + ".new", "CCCC");
         fs::rename(p.string() + ".new", p);
       },
       200, "CCCC"},
      {"grown", [](const fs::path& p) { TempEnv::write(p, "AAAAAAAA"); }, 200, "AAAAAAAA"},
      {"emptied", [](const fs::path& p) { TempEnv::write(p, ""); }, 200, ""},
      {"removed: the working folder's copy", [](const fs::path& p) { fs::remove(p); }, 200, "CWD!"},
      {"turned into a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       200, "CWD!"},
      {"whole skin folder swapped, as an import does",
       [](const fs::path& p) {
         const fs::path skin = p.parent_path();
         TempEnv::write(skin.string() + ".staged/" + p.filename().string(), "EEEE");
         fs::rename(skin, skin.string() + ".old");
         fs::rename(skin.string() + ".staged", skin);
       },
       200, "EEEE"},
  };
  // Shortened so that the real sleep below outlasts it.
  limits.asset_settle_time = std::chrono::milliseconds(20);
  const auto file = [&](std::size_t i) { return env.overlays() / ("skin" + std::to_string(i)) / "a.css"; };
  const auto target = [](std::size_t i) { return "/overlays/skin" + std::to_string(i) + "/a.css"; };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case has its own skin folder, so one change can't reach another case's file. The
    // working folder's "CWD!" copy is what the removal cases fall back to.
    TempEnv::write(file(i), "AAAA");
    backdate(file(i));
    TempEnv::write(env.cwd_overlays() / ("skin" + std::to_string(i)) / "a.css", "CWD!");
  }
  // Past the settle time in real time (file times are real): from now on each file is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    for (int k = 0; k < 2; ++k) ASSERT_EQ(get(target(i)).body, "AAAA") << cases[i].what;
  // All changes are made before any file is read again.
  for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].change(file(i));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Response r = get(target(i));
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.body, cases[i].body);
    // Content-Length must match the new body, not the size of what was kept.
    EXPECT_EQ(r.header("content-length"), std::to_string(cases[i].body.size()));
  }
}

// A skin file that is no regular file is not read: a pipe would never end.
TEST_F(ServerFixture, AssetsThatAreNoRegularFilesAreNotServed) {
  fs::create_directories(env.overlays() / "neon");
  // Two named pipes: one alone and one in front of a regular file in the working folder.
  ASSERT_EQ(::mkfifo((env.overlays() / "neon" / "pipe.css").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((env.overlays() / "neon" / "both.css").c_str(), 0644), 0);
  TempEnv::write(env.cwd_overlays() / "neon" / "both.css", "CWD");
  start();
  const Response pipe = get("/overlays/neon/pipe.css");
  EXPECT_EQ(pipe.status, 404);
  EXPECT_EQ(pipe.body, "overlay asset not found");
  EXPECT_EQ(get("/overlays/neon/both.css").body, "CWD") << "the next folder's file";
}

TEST_F(ServerFixture, MethodsAndUnknownPaths) {
  start();
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  // Unknown paths answer 404 with an empty body, whatever the method. A known route with any
  // method but GET or HEAD answers 405 with Allow. A trailing slash, a skin without a file, or an
  // empty skin name are unknown paths.
  const Case cases[] = {
      {"GET", "/nothing", 404},          {"GET", "/desktop/", 404},      {"GET", "/overlays/neon", 404},
      {"GET", "/overlays//x.css", 404},  {"GET", "/overlays/neon/", 404}, {"POST", "/nothing", 404},
      {"POST", "/", 405},                {"PUT", "/desktop", 405},       {"DELETE", "/overlays/neon/x.css", 405},
      {"POST", "/widget?overlay=a", 405}, {"POST", "/ws", 405},
  };
  for (const auto& c : cases) {
    const Response r = request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
  }
}

// The method is judged before any body: every method but GET and HEAD gets 405, with a body or
// without; 413 is for a GET or HEAD that declares one. No body is read or waited for, and a
// connection whose body was not read is closed after the answer.
TEST_F(ServerFixture, MethodComesBeforeTheBody) {
  start();
  struct Body {
    const char* label;
    std::string headers;
    std::string bytes;  // what follows the header at once
  };
  const Body bodies[] = {
      {"no body", "", ""},
      {"Content-Length, body sent", "Content-Length: 5\r\n", "hello"},
      {"Content-Length, body never sent", "Content-Length: 1048576\r\n", ""},
      {"chunked, body sent", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked, body never sent", "Transfer-Encoding: chunked\r\n", ""},
  };
  for (const std::string method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(method + ", " + b.label);
      const bool readable = method == "GET" || method == "HEAD";
      const bool has_body = !b.headers.empty();
      // For example, POST with any body gets 405, GET with Content-Length: 5 gets 413, and HEAD
      // without a body gets 200.
      const int expected = !readable ? 405 : has_body ? 413 : 200;
      RawClient c(port);
      c.send_all(method + " /desktop HTTP/1.1\r\nHost: " + host() + "\r\n" + b.headers + "\r\n" + b.bytes);
      std::optional<Response> r;
      // HEAD answers carry no body, so take_response must not wait for the declared
      // Content-Length.
      ASSERT_TRUE(c.wait_on(*rt, [&] { return (r = c.take_response(method == "HEAD")).has_value(); }));
      EXPECT_EQ(r->status, expected);
      if (expected == 405) {
        EXPECT_EQ(r->header("allow"), "GET, HEAD");
      }
      // A declared body was never read, so the server must close; continue skips the follow-up
      // request.
      if (has_body) {
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(closed(c));
        continue;
      }
      // Without a body the connection goes on.
      c.send_all("GET /desktop HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
      std::optional<Response> next;
      ASSERT_TRUE(c.wait_on(*rt, [&] { return (next = c.take_response()).has_value(); }));
      EXPECT_EQ(next->status, 200);
    }
  }
}

TEST_F(ServerFixture, RequestsDeclaringABodyAreRefusedBeforeItIsRead) {
  start();
  struct Case {
    const char* label;
    std::string method;
    std::string headers;
    int status;
  };
  // chunked as the only coding is a body like any other (413). Any other Transfer-Encoding list is
  // refused as malformed (400). Every refusal closes.
  const Case cases[] = {
      {"a declared megabyte", "GET", "Content-Length: 1048576\r\n", 413},
      {"a GET with a body", "GET", "Content-Length: 5\r\n", 413},
      {"chunked", "GET", "Transfer-Encoding: chunked\r\n", 413},
      {"chunked, then another coding", "GET", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"a coding without chunked", "GET", "Transfer-Encoding: gzip\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(port);
    // The header only: the body never comes, and the answer must not wait for it.
    client.send_all(c.method + " / HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers + "\r\n");
    std::optional<Response> r;
    ASSERT_TRUE(client.wait_on(*rt, [&] { return (r = client.take_response()).has_value(); }));
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(closed(client));
  }
  // Content-Length: 0 declares no body, so the request is served normally.
  EXPECT_EQ(request("GET", "/", std::nullopt, "Content-Length: 0\r\n").status, 200) << "an empty body is no body";

  // A header past its limit gets no answer.
  RawClient big(port);
  // The filler alone is MAX_REQUEST_HEADER_BYTES long, so the header is past the limit. The
  // connection is closed with no response at all.
  big.send_all("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Filler: " + std::string(MAX_REQUEST_HEADER_BYTES, 'x') +
               "\r\n\r\n");
  EXPECT_TRUE(closed(big));
  EXPECT_FALSE(big.take_response());
}

TEST_F(ServerFixture, SlowHeadersAndIdleConnectionsCloseAtTheirLimits) {
  using namespace std::chrono_literals;
  start();
  struct Case {
    const char* label;
    std::chrono::seconds quiet;  // after one complete request, before anything else is sent
    bool partial_header;         // then the start of a request that never ends
    std::chrono::seconds open_at, closed_at;
  };
  // Each case must still be open one second before its limit and closed at it. Times count from
  // the connect, or from the answer where there is one.
  const Case cases[] = {
      {"a header that never ends", 0s, true, 9s, 10s},
      {"idle after an answer", 0s, false, 29s, 30s},
      {"a slow second header", 20s, true, 29s, 30s},
  };
  const std::string get_root = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(port);
    std::chrono::seconds now{0};
    // Every case but the first starts with one complete request and its answer.
    if (c.label != cases[0].label) {
      client.send_all(get_root);
      std::optional<Response> r;
      ASSERT_TRUE(client.wait_on(*rt, [&] { return (r = client.take_response()).has_value(); }));
      EXPECT_EQ(r->status, 200);
      rt->advance(c.quiet);
      now = c.quiet;
    }
    if (c.partial_header) client.send_all("GET / HTTP/1.1\r\nHost: ");
    settle();
    rt->advance(c.open_at - now);
    EXPECT_TRUE(open(client));
    rt->advance(c.closed_at - c.open_at);
    EXPECT_TRUE(closed(client));
  }
}

// Every place taken by a connection busy with its answer: a further one gets 503.
TEST_F(ServerFixture, ConnectionsPastTheCapGet503AndPagesAreServedAgain) {
  using namespace std::chrono_literals;
  // 32 MiB, far more than the server's send buffer and a 4096-byte receive buffer can hold, so
  // each answer stays unfinished.
  TempEnv::write(env.overlays() / "neon" / "big.css", std::string(std::size_t{32} << 20, 'x'));
  limits.max_http_connections = 3;
  start();
  // Each asks for a file larger than the socket buffers hold and never reads it.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    // The small receive buffer is set before connecting, so the server's write stalls early.
    held.push_back(std::make_unique<RawClient>(port, 4096));
    held.back()->send_all("GET /overlays/neon/big.css HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }
  settle();

  RawClient refused(port);
  refused.send_all("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::optional<Response> r;
  ASSERT_TRUE(refused.wait_on(*rt, [&] { return (r = refused.take_response()).has_value(); }));
  // A fourth connection past the cap of 3 gets a 503 and is then closed.
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(closed(refused));

  held.front()->close();  // one place frees at once
  settle();
  EXPECT_EQ(get("/").status, 200);
  rt->advance(30s);  // the others' answers pass their limit
  // Once the 30 s limit passes, the other stalled answers are dropped and their connections
  // closed.
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(closed(*held[i]));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/").status, 200);

  // An upgraded page leaves the count.
  std::vector<std::unique_ptr<RawClient>> pages;
  // Four pages exceed the cap of 3, yet a plain request still gets 200.
  for (int i = 0; i < 4; ++i) pages.push_back(open_ws());
  EXPECT_EQ(get("/").status, 200);
}

namespace {

// Lowers this process's soft limit on descriptors to `headroom` more than are open now.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Lists /proc/self/fd to count open descriptors, the listing's own included. Only the soft
    // limit is lowered, to that count plus headroom; the hard limit stays as saved.
    const auto open = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(open + headroom);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  // Restores the saved limits, so later tests get their descriptors back.
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowDescriptorLimit(const LowDescriptorLimit&) = delete;
  LowDescriptorLimit& operator=(const LowDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace

// Connections that never finish their header, more of them coming all the time, hold every
// place (the connection cap, or the descriptors): each page request sent at once is still
// served, the connection waiting longest making room, and a connected page keeps receiving.
TEST_F(ServerFixture, PagesAreServedWhileSlowConnectionsHoldEveryPlace) {
  struct Case {
    const char* label;
    std::size_t cap;
    int descriptors;  // the process's limit this far above what is open at the start; 0: as it is
  };
  const Case cases[] = {
      {"connection cap", 4, 0},
      {"descriptor limit", 256, 48},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    limits.max_http_connections = k.cap;
    limits.descriptor_reserve = 16;
    port = 0;
    start();
    auto page = open_ws();
    ASSERT_TRUE(next_message(*page));
    // The lower limit is set only after the server and the page are up, and only in the descriptor
    // case.
    std::optional<LowDescriptorLimit> low;
    if (k.descriptors > 0) low.emplace(k.descriptors);
    const std::string half = "GET / HTTP/1.1\r\nHost: ";
    std::vector<std::unique_ptr<RawClient>> slow;
    const auto more_slow = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send_all(half);
      }
    };
    more_slow(30);  // past the cap, and more descriptors than the limit leaves the server
    settle();
    for (int round = 0; round < 5; ++round) {
      more_slow(5);
      RawClient c(port);
      // Connection: close, so the request stands alone and its answer is complete once it arrives.
      c.send_all("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
      std::optional<Response> r;
      ASSERT_TRUE(c.wait_on(*rt, [&] { return (r = c.take_response()).has_value(); })) << "round " << round;
      EXPECT_EQ(r->status, 200) << "round " << round;
      // Those the server closed give their descriptors back.
      for (auto& s : slow)
        if (s && !s->pump()) s.reset();
    }
    // The front is null only if its pump saw end of stream, so the server closed it.
    EXPECT_FALSE(slow.front()) << "the longest waiting was closed";
    EXPECT_TRUE(slow.back() && open(*slow.back())) << "the newest still waits";
    monitor_tx.send(idle_snapshot());
    EXPECT_TRUE(next_message(*page)) << "the connected page keeps receiving";
    slow.clear();
    low.reset();
    // Called directly so the next case begins with the server stopped and the normal limit back.
    TearDown();
  }
}

namespace {

// What a client outside the server's process sees, without a runtime to drive: the response,
// once it has come (nullopt if the connection closes first or nothing comes in minutes).
std::optional<Response> response_of(RawClient& c) {
  // Polls and sleeps on its own, because the server runs in another process and there is no
  // runtime to drive here.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    c.pump();
    if (auto r = c.take_response()) return r;
    if (c.eof() || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Accept itself fails for want of a descriptor (no reserve is kept): the connection waiting
// longest for its header gives its descriptor up, and a request sent at once is served. The
// server runs in a child process with a low descriptor limit of its own, so that the clients
// here keep theirs. Not under the undefined-behaviour sanitizer's vptr check: it probes memory
// through a new pipe, which a process out of descriptors cannot open, and then reports every
// object it looks at as of the wrong type (fatally, so no suppression helps).
TEST_F(ServerFixture, AcceptOutOfDescriptorsClosesTheLongestWaitingHeader) {
  // The symbol is present in the running image only when the vptr check is built in.
  if (::dlsym(RTLD_DEFAULT, "__ubsan_vptr_type_cache"))
    GTEST_SKIP() << "the vptr check cannot run out of descriptors";
  // port_pipe carries the child's port to the parent. stop_pipe stops the child: once the parent
  // closes the write end, the read end polls readable.
  int port_pipe[2], stop_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(stop_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child starts the server and only then lowers its own descriptor limit to 24 above what is
  // open. It leaves through _exit, with 0 only if it was stopped in time and recorded no test
  // failure.
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    limits.descriptor_reserve = 0;
    limits.max_http_connections = 1000;
    start();
    LowDescriptorLimit low(24);
    const std::uint16_t p = port;
    // A failed port write exits with 3, which the parent sees as a missing port.
    if (::write(port_pipe[1], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) ::_exit(3);
    // Serves until the test closes its end (virtual time stands still: no header limit).
    const bool stopped = rt->run_until([&] {
      pollfd pf{stop_pipe[0], POLLIN, 0};
      return ::poll(&pf, 1, 0) == 1;
    }, std::chrono::minutes(5));
    ::_exit(stopped && !HasFailure() ? 0 : 4);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  std::uint16_t p = 0;
  const bool got_port = ::read(port_pipe[0], &p, sizeof p) == static_cast<ssize_t>(sizeof p);
  ::close(port_pipe[0]);
  // Closing the write end stops the child. Success means it was reaped, exited normally and
  // returned 0.
  const auto stop_server = [&] {
    ::close(stop_pipe[1]);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // If no port came, the child is still reaped before the test fails.
  if (!got_port) {
    stop_server();
    FAIL() << "the server's process did not start";
  }
  port = p;

  const std::string half = "GET / HTTP/1.1\r\nHost: ";
  std::vector<std::unique_ptr<RawClient>> slow;
  const auto more_slow = [&](int n) {
    for (int i = 0; i < n; ++i) {
      slow.push_back(std::make_unique<RawClient>(port));
      slow.back()->send_all(half);
    }
  };
  more_slow(40);  // more than the server's descriptors: accept runs out
  // The oldest slow client must be closed by the server; the drain sees its end of stream.
  EXPECT_TRUE(slow.front()->drain_until_eof(std::chrono::minutes(3))) << "the longest waiting was not closed";
  for (int round = 0; round < 5; ++round) {
    more_slow(5);
    RawClient c(port);
    c.send_all("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    const auto r = response_of(c);
    EXPECT_TRUE(r && r->status == 200) << "round " << round << ": " << (r ? r->status : 0);
  }
  // Within 200 ms the newest slow connection must still be open: false means no end of stream
  // came.
  EXPECT_FALSE(slow.back()->drain_until_eof(std::chrono::milliseconds(200))) << "the newest still waits";
  slow.clear();
  EXPECT_TRUE(stop_server()) << "the server's process failed";
}

TEST_F(ServerFixture, HeadIsGetWithoutBody) {
  TempEnv::write(env.overlays() / "neon" / "x.css", "body{color:red}");
  start();
  // Includes 404 and 400 targets, so HEAD must mirror every status, not only 200.
  for (const std::string target : {"/", "/desktop", "/widget?overlay=neon", "/overlays/neon/x.css",
                                   "/overlays/neon/missing.css", "/widget"}) {
    const Response g = get(target);
    RawClient c(port);
    c.send_all("HEAD " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    // With Connection: close, the wait ends at end of stream, so every byte the server sent is
    // buffered before the head is taken.
    ASSERT_TRUE(c.wait_on(*rt, [&] { return c.eof(); })) << target;
    auto h = c.take_response(true);
    ASSERT_TRUE(h) << target;
    EXPECT_EQ(h->status, g.status) << target;
    EXPECT_EQ(h->header("content-type"), g.header("content-type")) << target;
    EXPECT_EQ(h->header("content-length"), std::to_string(g.body.size())) << target;
    // Any bytes left after the head would be body bytes.
    EXPECT_EQ(c.input(), "") << "no body after the head of " << target;
  }
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequests) {
  start();
  RawClient c(port);
  // Both requests go out in one send.
  c.send_all("GET /nothing HTTP/1.1\r\nHost: " + host() + "\r\n\r\nGET /desktop HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::optional<Response> a, b;
  // a is kept once set because || stops at it, while b is retried each round.
  ASSERT_TRUE(c.wait_on(*rt, [&] { return (a || (a = c.take_response())) && (b = c.take_response()); }));
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->status, 200);
  EXPECT_FALSE(c.eof());
}

// Requests sent at once are answered at once, in turns with other connections, and in order.
TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrder) {
  TempEnv::write(env.overlays() / "neon" / "x.css", "body{color:red}");
  start();
  const std::string targets[] = {"/nothing", "/overlays/neon/x.css", "/desktop", "/overlays/neon/missing.css"};
  const int expected[] = {404, 200, 200, 404};
  constexpr int REQUESTS = 50;  // past several turns
  std::string batch;
  for (int i = 0; i < REQUESTS; ++i) batch += "GET " + targets[i % 4] + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  RawClient c(port);
  RawClient other(port);
  c.send_all(batch);
  other.send_all("GET /overlays/neon/x.css HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::vector<Response> got;
  std::optional<Response> other_got;
  // wait_on pumps only c, so the second connection is pumped here.
  ASSERT_TRUE(c.wait_on(*rt, [&] {
    while (auto r = c.take_response()) got.push_back(std::move(*r));
    other.pump();
    if (!other_got) other_got = other.take_response();
    return got.size() == REQUESTS && other_got;
  }));
  // Answers must come back in the order sent: request i expects the status of target i % 4.
  for (int i = 0; i < REQUESTS; ++i) EXPECT_EQ(got[i].status, expected[i % 4]) << "request " << i;
  EXPECT_EQ(got[1].body, "body{color:red}");
  EXPECT_EQ(other_got->body, "body{color:red}");
  EXPECT_FALSE(c.eof());
}

TEST_F(ServerFixture, HostHeaderMustBeOurs) {
  start();
  const std::string p = std::to_string(port.load());
  struct Case {
    std::optional<std::string> host;  // "": no Host header at all
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, 200},   {"localhost:" + p, 200},           {"[::1]:" + p, 200},
      {"127.0.0.1", 403},        {"localhost", 403},                {"evil.example:" + p, 403},
      {"LOCALHOST:" + p, 403},   {"127.0.0.1:" + p + ".evil", 403}, {"127.0.0.1:1", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/desktop", "/nothing", "/overlays/neon/x.css", "/ws"}) {
      const Response r = request("GET", target, c.host);
      if (c.status == 403) {
        EXPECT_EQ(r.status, 403) << *c.host << " " << target;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(r.body.empty());
      } else {
        EXPECT_NE(r.status, 403) << *c.host << " " << target;
      }
    }
  }
  // Two Host headers.
  EXPECT_EQ(request("GET", "/desktop", host(), "Host: " + host() + "\r\n").status, 403);
}

TEST_F(ServerFixture, WebSocketOriginAndUpgradeRules) {
  start();
  const std::string p = std::to_string(port.load());
  struct Case {
    std::string extra;
    int status;
  };
  // An absent Origin is accepted. A present one must be http with an accepted host and the
  // listening port, and a second Origin line is refused even after a good one.
  const Case cases[] = {
      {"", 101},
      {"Origin: http://127.0.0.1:" + p + "\r\n", 101},
      {"Origin: http://localhost:" + p + "\r\n", 101},
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: http://127.0.0.1:1\r\n", 403},
      {"Origin: https://127.0.0.1:" + p + "\r\n", 403},
      {"Origin: halvo://localhost\r\n", 403},
      {"Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    RawClient ws(port);
    ws.send_all(RawClient::upgrade_request(port, c.extra));
    std::optional<Response> r;
    ASSERT_TRUE(ws.wait_on(*rt, [&] { return (r = ws.take_response(true)).has_value(); })) << c.extra;
    EXPECT_EQ(r->status, c.status) << c.extra;
  }
  // /ws without upgrade headers gets 400, not a page.
  const Response plain_get = get("/ws");
  EXPECT_EQ(plain_get.status, 400);
}

TEST_F(ServerFixture, ProgramsWeStartDoNotInheritTheListener) {
  start();
  // A child started while the server listens outlives it.
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  // sleep runs 30 s, outliving the server that is shut down below.
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  const std::uint16_t p = port;
  rt->advance(std::chrono::seconds(40));
  // Destroying the runtime stops the server while sleep still runs. If sleep held a copy of the
  // listening socket, the port would still be taken and the bind below would fail.
  rt.reset();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port is free again";
  ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
