// Restart replaces the process with the same program and arguments once the loop has ended,
// and nothing the old image held stays open in the new one. The restarted process is this
// test program, started as a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "halvo/platform/shell/services/process.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "services_harness.hpp"

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;
using svc_test::Child;
using svc_test::TempDir;

// As a child: round 0 takes a lock the way a running instance holds its single-instance lock
// (a descriptor opened without close-on-exec), then restarts; round 1 reports what it got.
const bool CHILD = [] {
  const char* lock = std::getenv("HALVO_RESTART_LOCK");
  if (!lock) return false;
  auto me = Relaunch::current();
  if (!me.ok()) {
    std::printf("no relaunch: %s\n", me.error().c_str());
    std::_Exit(2);
  }
  std::string args;
  for (const auto& a : me.value().args()) args += "[" + a + "]";
  if (!std::getenv("HALVO_RESTART_ROUND")) {
    int fd = ::open(lock, O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC on purpose
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) std::_Exit(3);
    std::printf("round 0 pid %d args %s\n", static_cast<int>(::getpid()), args.c_str());
    std::fflush(stdout);
    setenv("HALVO_RESTART_ROUND", "1", 1);
    Relaunch r = me.value();
    r.request();
    std::string why = r.exec_now();
    std::printf("exec failed: %s\n", why.c_str());
    std::_Exit(4);
  }
  int fd = ::open(lock, O_RDWR | O_CLOEXEC);
  bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  std::printf("round 1 pid %d args %s lock %s exe %s\n", static_cast<int>(::getpid()), args.c_str(), free ? "free" : "held",
              me.value().executable().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(Restart, ReplacesTheProcessWithTheSameProgramAndArgumentsAndLetsGoOfWhatItHeld) {
  TempDir tmp;
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  Child child({exe, "--gtest_filter=None", "an argument with spaces", ""},
              {"HALVO_RESTART_LOCK=" + (tmp.path() / "lock").string()});
  auto status = child.wait_exit();
  ASSERT_EQ(status, 0) << child.output();
  std::string out = child.output();
  std::string args = "[" + exe + "][--gtest_filter=None][an argument with spaces][]";
  std::string pid = std::to_string(child.pid());
  EXPECT_NE(out.find("round 0 pid " + pid + " args " + args + "\n"), std::string::npos) << out;
  // The same process (pid), the same arguments, and the old image's lock is gone.
  EXPECT_NE(out.find("round 1 pid " + pid + " args " + args + " lock free exe " + exe + "\n"), std::string::npos) << out;
}

TEST(Restart, FailsWithTheReasonWhenTheProgramIsGone) {
  Relaunch r("/nonexistent/halvo", {"halvo"});
  EXPECT_EQ(r.exec_now(), "cannot start /nonexistent/halvo again: No such file or directory");
}

TEST(Restart, TheProcessOperationsEndTheLoop) {
  struct Case {
    const char* what;
    std::function<void(ProcessControl&)> act;
    int status;
    bool restart;
  };
  const Case cases[] = {
      {"exit", [](ProcessControl& p) { p.exit(3); }, 3, false},
      {"restart", [](ProcessControl& p) { p.restart(); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeApp app;
    Relaunch relaunch("/opt/halvo/halvo", {"halvo"});
    AppProcess process(app, relaunch);
    c.act(process);
    EXPECT_EQ(app.exit_status(), c.status);
    EXPECT_EQ(relaunch.requested(), c.restart);
  }
}

}  // namespace
}  // namespace halvo::platform::shell
