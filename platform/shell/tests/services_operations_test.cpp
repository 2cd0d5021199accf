// The services as pages call them: arguments by key, answers as JSON, refusals with a text,
// and the grant table in front of every operation. Headless, with the in-memory twins.
#include <gtest/gtest.h>

#include "halvo/platform/shell/services/operations.hpp"
#include "halvo/platform/shell/services/twins.hpp"
#include "grant_fixture.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/rt/testing.hpp"

namespace halvo::platform::shell {
namespace {

using rt::json::Value;

// The default caller is the main window showing the app's own scheme page, which the grants admit
// for every service operation these tests reach.
const Caller MAIN_CALLER{"main", "halvo://localhost/index.html"};

// Wires every service operation to the in-memory twins. Each test gets fresh twins and a fresh
// fake app, so recorded requests never carry over from one test to another.
class Operations : public ::testing::Test {
 protected:
  // The set holds the addresses of the fixture's members, which live as long as the fixture.
  // app_name becomes the default dialog title, and current_version is what an update check reports
  // as currentVersion.
  void SetUp() override {
    ServiceSet set;
    set.dialogs = &dialogs;
    set.opener = &opener;
    set.process = &process;
    set.autostart = &autostart;
    set.updater = &updater;
    set.app_name = "Halvo";
    set.current_version = "0.1.1";
    add_service_operations(app.ipc().operations(), set);
  }
  // Runs the invocation to completion on the manual runtime, so the reply is ready before the next
  // line runs.
  Reply call(const Caller& who, const std::string& op, Value args = Value::object()) {
    return rt.block_on(app.invoke(who, op, std::move(args)));
  }
  // The overload without a caller sends every call as the main page, which the grants admit.
  Reply call(const std::string& op, Value args = Value::object()) { return call(MAIN_CALLER, op, std::move(args)); }

  rt::Runtime rt{rt::Runtime::manual()};
  testing::FakeApp app{test_fixture::application_like_context()};
  testing::MemoryDialogs dialogs;
  testing::MemoryOpener opener;
  testing::MemoryProcess process;
  testing::MemoryAutostart autostart;
  testing::MemoryUpdater updater;
};

TEST_F(Operations, DialogsTakeTheirTextsByKeyAndAnswerTheUsersChoice) {
  // Only one answer is scripted. The ask takes it, and the confirm finds the queue empty and gets
  // the default no, hence false.
  dialogs.answer(true);
  EXPECT_EQ(call("plugin:dialog.ask", {{"message", "Delete all data?"}, {"kind", "warning"}}), Reply::json(Value(true)));
  EXPECT_EQ(call("plugin:dialog.confirm", {{"message", "Restart?"}, {"title", "Update"}, {"okLabel", "Restart"}}),
            Reply::json(Value(false)));
  EXPECT_EQ(call("plugin:dialog.message", {{"message", "Saved."}, {"kind", "error"}}), Reply::null());
  auto r = dialogs.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, "ask");
  // The ask passed no title, so the app name from the service set fills it in.
  EXPECT_EQ(r[0].message.title, "Halvo");
  EXPECT_EQ(r[0].message.kind, DialogKind::warning);
  EXPECT_EQ(r[1].message.title, "Update");
  EXPECT_EQ(r[1].message.ok_label, "Restart");
  EXPECT_EQ(r[2].message.kind, DialogKind::error);

  dialogs.choose(std::filesystem::path("/home/u/neon.halvo-overlay"));
  Value filters = Value::array({{{"name", "Halvo Overlay"}, {"extensions", {"halvo-overlay", "zip"}}}});
  EXPECT_EQ(call("plugin:dialog.open", {{"filters", filters}}), Reply::json(Value("/home/u/neon.halvo-overlay")));
  // Only one file was scripted, so the second open finds none left and answers null, as a
  // cancelled dialog does.
  EXPECT_EQ(call("plugin:dialog.open", {{"filters", filters}}), Reply::null());  // cancelled
  auto opened = dialogs.requests().back().open;
  ASSERT_EQ(opened.filters.size(), 1u);
  EXPECT_EQ(opened.filters[0].name, "Halvo Overlay");
  EXPECT_EQ(opened.filters[0].extensions, (std::vector<std::string>{"halvo-overlay", "zip"}));
}

// Each refusal must only start with the given text. Where the expected text ends after the colon,
// just the argument and command names are checked and the detail after them may be anything.
TEST_F(Operations, BadArgumentsAreRefusedBeforeAnythingShows) {
  struct Case {
    const char* op;
    Value args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:dialog.ask", Value::object(), "invalid args `message` for command `plugin:dialog.ask`: "},
      {"plugin:dialog.ask", {{"message", 5}}, "invalid args `message` for command `plugin:dialog.ask`: "},
      {"plugin:dialog.ask", {{"message", "x"}, {"kind", "fatal"}},
       "invalid args `kind` for command `plugin:dialog.ask`: unknown dialog kind 'fatal'"},
      {"plugin:dialog.open", {{"multiple", true}}, "invalid args `multiple` for command `plugin:dialog.open`: only one file can be chosen"},
      {"plugin:dialog.open", {{"filters", Value::array({{{"name", "x"}, {"extensions", {"../x"}}}})}},
       "invalid args `filters` for command `plugin:dialog.open`: an extension must be a non-empty name without '/'"},
      {"plugin:dialog.open", {{"filters", "zip"}}, "invalid args `filters` for command `plugin:dialog.open`: expected an array"},
      {"plugin:shell.open", Value::object(), "invalid args `url` for command `plugin:shell.open`: "},
      {"plugin:updater.download_and_install", {{"rid", "1"}}, "invalid args `rid` for command `plugin:updater.download_and_install`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + std::string(" ") + c.args.dump());
    Reply r = call(c.op, c.args);
    ASSERT_FALSE(r.ok());
    // Comparing a prefix of the reply's text keeps the test independent of the detail wording
    // where the case leaves it open.
    EXPECT_EQ(r.text().substr(0, c.error.size()), c.error) << r.text();
  }
  // Checked after all the cases: not one refused call reached a dialog or the opener.
  EXPECT_TRUE(dialogs.requests().empty());
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(Operations, OpenRevealProcessAndAutostart) {
  EXPECT_EQ(call("plugin:shell.open", {{"url", "mailto:support@halvo.example"}}), Reply::null());
  // Any address outside http, https and mailto is refused with the address quoted, and it is never
  // added to the opener's list.
  EXPECT_EQ(call("plugin:shell.open", {{"url", "file:///etc/passwd"}}),
            Reply::error("Refused to open 'file:///etc/passwd': only http, https and mailto addresses are opened"));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"mailto:support@halvo.example"});

  EXPECT_EQ(call("plugin:opener.reveal_item_in_dir", {{"path", "/home/u/sessions/a.csv"}}), Reply::null());
  opener.reveal_failure = "no file manager";
  EXPECT_EQ(call("plugin:opener.reveal_item_in_dir", {{"path", "/x"}}), Reply::error("no file manager"));
  // A scripted reveal failure comes back as the reply's error, and the failed path is not
  // recorded.
  EXPECT_EQ(opener.revealed, std::vector<std::filesystem::path>{"/home/u/sessions/a.csv"});

  EXPECT_EQ(call("plugin:process.exit", {{"code", 3}}), Reply::null());
  EXPECT_EQ(call("plugin:process.exit"), Reply::null());
  EXPECT_EQ(call("plugin:process.restart"), Reply::null());
  // An exit without a code records 0.
  EXPECT_EQ(process.exits, (std::vector<int>{3, 0}));
  EXPECT_EQ(process.restarts, 1);

  EXPECT_EQ(call("plugin:autostart.is_enabled"), Reply::json(Value(false)));
  EXPECT_EQ(call("plugin:autostart.enable"), Reply::null());
  EXPECT_EQ(call("plugin:autostart.is_enabled"), Reply::json(Value(true)));
  // disable_failure stays set, so the disable fails with exactly this text as the reply's error.
  autostart.disable_failure = "Failed to remove x: Permission denied";
  EXPECT_EQ(call("plugin:autostart.disable"), Reply::error("Failed to remove x: Permission denied"));
}

// A check hands out a numeric rid. Download and download_and_install accept only a rid that a
// check returned, and install only after that rid was downloaded.
TEST_F(Operations, AnUpdateIsInstalledOnlyByTheRidItsCheckAnswered) {
  // With no offer scripted, the check answers null.
  EXPECT_EQ(call("plugin:updater.check"), Reply::null());
  updater.offer = UpdateInfo{"0.2.0", "Faster reconnects", std::nullopt, "https://u.example/h", "sig"};
  Reply offered = call("plugin:updater.check");
  // The offer is serialised with the rid first and the configured current version; the missing
  // publish date becomes null.
  EXPECT_EQ(offered.text(), R"({"rid":1,"version":"0.2.0","currentVersion":"0.1.1","notes":"Faster reconnects","pubDate":null})");

  EXPECT_EQ(call("plugin:updater.download_and_install", {{"rid", 7}}), Reply::error("No update with rid 7 was offered"));
  // The rid is known but not downloaded yet, so install is refused and nothing reaches the
  // updater.
  EXPECT_EQ(call("plugin:updater.install", {{"rid", 1}}), Reply::error("The update with rid 1 was not downloaded"));
  EXPECT_TRUE(updater.downloads.empty());

  EXPECT_EQ(call("plugin:updater.download", {{"rid", 1}}), Reply::null());
  EXPECT_EQ(call("plugin:updater.install", {{"rid", 1}}), Reply::null());
  EXPECT_EQ(call("plugin:updater.download_and_install", {{"rid", 1}}), Reply::null());
  // Download then install, followed by the combined call, each download and install once, so there
  // are two of each.
  EXPECT_EQ(updater.downloads, (std::vector<std::string>{"0.2.0", "0.2.0"}));
  EXPECT_EQ(updater.installs, (std::vector<std::string>{"0.2.0", "0.2.0"}));

  updater.download_failure = "Update signature refused: the signature does not match the file";
  EXPECT_EQ(call("plugin:updater.download_and_install", {{"rid", 1}}), Reply::error(*updater.download_failure));
  // The failing download stops download_and_install before installing, so the install count stays
  // at two.
  EXPECT_EQ(updater.installs.size(), 2u);
  updater.check_failure = "Update check failed: the server answered 500";
  EXPECT_EQ(call("plugin:updater.check"), Reply::error(*updater.check_failure));
}

// Grants are checked per caller. A page outside the app's own scheme, or a window the grants do
// not name, is refused any service even when the same page is allowed elsewhere.
TEST_F(Operations, OnlyGrantedPagesReachThem) {
  struct Case {
    Caller who;
    const char* op;
    bool allowed;
  };
  const Case cases[] = {
      {MAIN_CALLER, "plugin:autostart.is_enabled", true},
      {{"overlay", "halvo://localhost/index.html"}, "plugin:autostart.is_enabled", true},
      // A skin page of the overlay server gets the window drag only.
      {{"overlay", "http://127.0.0.1:9876/desktop"}, "plugin:autostart.is_enabled", false},
      {{"overlay", "http://127.0.0.1:9876/desktop"}, "plugin:updater.check", false},
      {{"overlay", "http://127.0.0.1:9876/desktop"}, "plugin:shell.open", false},
      {{"overlay", "http://127.0.0.1:9876/desktop"}, "plugin:process.restart", false},
      // Foreign pages in the main window, and windows the grants do not name.
      {{"main", "https://evil.example/"}, "plugin:dialog.ask", false},
      {{"main", "http://127.0.0.1:9876/widget"}, "plugin:opener.reveal_item_in_dir", false},
      {{"popup", "halvo://localhost/index.html"}, "plugin:process.exit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.window + " " + c.who.url + " " + c.op);
    // Every case gets one argument object with message, url and path, so allowed calls have what
    // they need and every refusal comes from the grants, not from argument checks.
    Reply r = call(c.who, c.op, {{"message", "x"}, {"url", "https://halvo.example"}, {"path", "/x"}});
    if (c.allowed) {
      EXPECT_TRUE(r.ok()) << r.text();
    } else {
      // A refusal names the command in a fixed text, the same one check_command gives.
      EXPECT_EQ(r, Reply::error("Command " + std::string(c.op) + " not allowed by ACL"));
    }
  }
  // None of the refused calls reached a service.
  EXPECT_TRUE(dialogs.requests().empty());
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(opener.revealed.empty());
  EXPECT_EQ(updater.checks, 0);
  EXPECT_TRUE(process.exits.empty());
  EXPECT_EQ(process.restarts, 0);
  // Only the two allowed is_enabled calls reached the autostart twin; every refused caller was
  // stopped before it.
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"is_enabled", "is_enabled"}));
}

}  // namespace
}  // namespace halvo::platform::shell
