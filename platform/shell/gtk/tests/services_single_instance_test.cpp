// Single instance: through GApplication on a private session bus, and through the socket in
// the runtime folder where there is no bus. Second launches are real processes: this test
// program started again with a child test selected.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halvo/platform/shell/services/single_instance.hpp"
#include "halvo/rt/log.hpp"
#include "services_harness.hpp"

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;
using svc_test::Child;
using svc_test::TempDir;
using svc_test::post_to_test_thread;
using svc_test::wait_for;


// Second launches run this same test binary, found through the /proc link to the running
// executable.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A GApplication that handles command lines the way the shell's application does.
GApplication* new_app(const char* id) {
  // Because the application handles command lines, a forwarded launch's arguments reach the
  // primary, and the handler's 0 returns to the second launch as its exit status ("status 0"
  // below).
  GApplication* app = g_application_new(id, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine*, gpointer) { return 0; }), nullptr);
  return app;
}

}  // namespace

// gtest calls this to print SecondLaunch values in failure messages. For example, a launch with
// args {"halvo"} and cwd "/" prints as "{cwd /, args [halvo]}".
void PrintTo(const SecondLaunch& l, std::ostream* os) {
  *os << "{cwd " << l.cwd << ", args";
  for (auto& a : l.args) *os << " [" << a << "]";
  *os << "}";
}

namespace {

// Parent and child must use the same id to find each other on the bus.
constexpr const char* APP_ID = "com.halvolab.SingleInstanceTest";

// Started as a second launch by the tests below, this program only hands its launch over and
// ends, before any test runs.
const bool SECOND_LAUNCH = [] {
  // In a normal test run the variable is absent, so this yields false and the tests run as usual.
  const char* mode = std::getenv("HALVO_SI_CHILD");
  if (!mode) return false;
  GApplication* app = new_app(APP_ID);
  std::optional<fs::path> dir;
  if (const char* d = std::getenv("HALVO_SI_DIR")) dir = fs::path(d);
  // The mode becomes the last argument, so the parent can tell launches apart. The empty callback
  // is never needed, because a forwarded launch hands over and never serves.
  auto si = SingleInstance::start(app, {"halvo", "--from-second", mode}, fs::current_path().string(), [](const SecondLaunch&) {},
                                  post_to_test_thread, dir);
  if (!si.ok()) {
    std::printf("failed: %s\n", si.error().c_str());
  } else {
    std::printf("%s by %s, status %d\n", si.value()->role() == SingleInstance::Role::forwarded ? "forwarded" : "NOT forwarded",
                si.value()->mechanism().c_str(), si.value()->exit_status());
  }
  std::fflush(stdout);
  // _Exit ends the child without running gtest or static destructors, with status 0 only when the
  // launch was forwarded.
  std::_Exit(si.ok() && si.value()->role() == SingleInstance::Role::forwarded ? 0 : 1);
}();

// --- parent side ---

std::unique_ptr<Child> second_launch(const std::string& mode, const std::string& dir = "") {
  // The mode and the optional runtime folder reach the child as environment entries. The child's
  // code reads them before any test runs.
  std::vector<std::string> env{"HALVO_SI_CHILD=" + mode};
  if (!dir.empty()) env.push_back("HALVO_SI_DIR=" + dir);
  return std::make_unique<Child>(std::vector<std::string>{self_exe()}, env);
}

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirstOverTheSessionBus) {
  svc_test::DesktopSession bus(/*with_display=*/false);
  GApplication* app = new_app(APP_ID);
  std::vector<SecondLaunch> seen;
  // This process becomes primary on the bus that DesktopSession started. The child launched below
  // reaches the same bus through the environment it inherits.
  auto si = SingleInstance::start(app, {"halvo"}, "/", [&](const SecondLaunch& l) { seen.push_back(l); }, post_to_test_thread);
  ASSERT_TRUE(si.ok()) << si.error();
  EXPECT_EQ(si.value()->role(), SingleInstance::Role::primary);
  EXPECT_EQ(si.value()->mechanism(), "session bus");

  auto child = second_launch("bus");
  // wait_for runs this thread's main context, which is where the forwarded launch is delivered to
  // the callback.
  ASSERT_TRUE(wait_for([&] { return seen.size() == 1; })) << child->output();
  // The child reports its own working directory, which it inherits from this process.
  EXPECT_EQ(seen[0], (SecondLaunch{{"halvo", "--from-second", "bus"}, fs::current_path().string()}));
  auto status = child->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(child->output().find("forwarded by session bus, status 0"), std::string::npos) << child->output();

  // A third launch does the same.
  auto third = second_launch("bus again");
  ASSERT_TRUE(wait_for([&] { return seen.size() == 2; })) << third->output();
  EXPECT_EQ(seen[1].args.back(), "bus again");
  // The single-instance object is released before the GApplication it was given is unreffed.
  si.value().reset();
  g_object_unref(app);
}

TEST(SingleInstance, WithoutASessionBusTheRuntimeFolderSocketTakesOver) {
  TempDir tmp;
  fs::path dir = tmp.path() / "com.halvolab";
  std::vector<SecondLaunch> seen;
  auto first = InstanceSocket::acquire(dir, {{"halvo"}, "/"}, [&](const SecondLaunch& l) { seen.push_back(l); }, post_to_test_thread);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value()->role(), InstanceSocket::Role::primary);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // acquire created the missing folder with owner-only permissions, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second launch, as another process and through GApplication without any bus.
  auto child = std::make_unique<Child>(std::vector<std::string>{self_exe()},
                                       std::vector<std::string>{"HALVO_SI_CHILD=socket", "HALVO_SI_DIR=" + dir.string(),
                                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "no-bus").string()});
  ASSERT_TRUE(wait_for([&] { return seen.size() == 1; })) << child->output();
  EXPECT_EQ(seen[0], (SecondLaunch{{"halvo", "--from-second", "socket"}, fs::current_path().string()}));
  ASSERT_EQ(child->wait_exit(), 0);
  EXPECT_NE(child->output().find("forwarded by runtime-folder socket"), std::string::npos) << child->output();

  // In-process too; then the first goes away and the next launch becomes the first.
  auto second = InstanceSocket::acquire(dir, {{"halvo", "again"}, "/home"}, nullptr, post_to_test_thread);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value()->role(), InstanceSocket::Role::forwarded);
  ASSERT_TRUE(wait_for([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], (SecondLaunch{{"halvo", "again"}, "/home"}));
  // Once the primary is destroyed, the socket no longer answers, so the next acquire becomes
  // primary itself.
  first.value().reset();
  auto third = InstanceSocket::acquire(dir, {{"halvo"}, "/"}, nullptr, post_to_test_thread);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third.value()->role(), InstanceSocket::Role::primary);
}

TEST(SingleInstance, RefusesAFolderOthersCouldUse) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::string error_end;
  };
  const Case cases[] = {
      {"open to others",
       [&] {
         fs::path d = tmp.path() / "open";
         fs::create_directory(d);
         ::chmod(d.c_str(), 0755);
         return d;
       },
       " may be entered by other users"},
      {"a symbolic link",
       [&] {
         fs::path d = tmp.path() / "link";
         // The link points to a real folder but is refused, so the path itself is checked rather
         // than what it points to.
         fs::create_directory_symlink(tmp.path(), d);
         return d;
       },
       " is not a folder"},
      {"another user's",
       [&] {
         fs::path d = tmp.path() / "theirs";
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         // chown fails unless running as root. The empty path that results tells the loop at 718
         // to skip this case.
         if (::chown(d.c_str(), 65534, 65534) != 0) return fs::path();
         return d;
       },
       " belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path d = c.make();
    if (d.empty()) continue;  // not root: cannot give a folder away
    auto r = InstanceSocket::acquire(d, {{"halvo"}, "/"}, nullptr, post_to_test_thread);
    ASSERT_FALSE(r.ok());
    // Every refusal uses the form "single instance: <folder><reason>".
    EXPECT_EQ(r.error(), "single instance: " + d.string() + c.error_end);
  }
}

TEST(SingleInstance, ALaunchFromAnotherUserIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  fs::path dir = tmp.path() / "com.halvolab";
  rt::LogCapture logs;
  std::vector<SecondLaunch> seen;
  auto first = InstanceSocket::acquire(dir, {{"halvo"}, "/"}, [&](const SecondLaunch& l) { seen.push_back(l); }, post_to_test_thread);
  ASSERT_TRUE(first.ok());
  // Open the way in, as a mistake or an attacker might; the peer check still holds.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  ::chmod((dir / "instance.sock").c_str(), 0777);
  // The script switches to another user and group id, then connects and sends a launch. It
  // half-closes the socket and reads at most 16 bytes. A failed send or read is printed as an
  // empty reply.
  std::string script = "import socket,os; os.setgid(65534); os.setuid(65534); s=socket.socket(socket.AF_UNIX);"
                       "s.connect('" + (dir / "instance.sock").string() + "');"
                       "\ntry:\n s.sendall(b'{\"args\":[\"evil\"],\"cwd\":\"/\"}'); s.shutdown(socket.SHUT_WR); r=s.recv(16)\n"
                       "except OSError:\n r=b''\nprint('reply', repr(r), flush=True)";
  Child other({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(other.wait_exit(), 0) << other.output();
  // An empty reply means the primary answered nothing to the other user.
  EXPECT_NE(other.output().find("reply b''"), std::string::npos) << other.output();
  ASSERT_TRUE(wait_for([&] { return logs.contains(rt::LogLevel::warn, "halvo_shell::single_instance",
                                                  "refused a launch handed over by another user"); }));
  // Short: it proves that no launch arrives, so there is no event to wait for.
  wait_for([] { return false; }, std::chrono::milliseconds(50));
  // After the refusal warning and a short extra wait, the callback has received no launch.
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace halvo::platform::shell
