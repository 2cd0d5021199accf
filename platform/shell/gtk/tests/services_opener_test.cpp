// Opening addresses and revealing files, against a desktop made for the test: a handler
// application that records what it is given, and a fake file manager on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "halvo/platform/shell/services/opener.hpp"
#include "services_harness.hpp"

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;
using svc_test::Child;
using svc_test::read_text;
using svc_test::TempDir;
using svc_test::wait_for;
using svc_test::write_text;

// GIO reads the XDG folders once, so the desktop is set up before anything else runs.
struct TestDesktop {
  // Root of the fake home. The data, config and record files all live below it, and it lasts as
  // long as the process because the TestDesktop that owns it is a function-local static.
  TempDir home;
  // The recorder appends one line per launch to this file, holding its arguments joined by '|'. A
  // line equal to the whole address therefore proves the address arrived as one unchanged
  // argument.
  fs::path opened = home.path() / "opened.txt";
  TestDesktop() {
    fs::path apps = home.path() / "data" / "applications";
    // Every argument after the script name goes on one line. An address split in two would show up
    // as "a|b" and fail the comparisons below.
    write_text(home.path() / "record.py",
               "import os, sys\nwith open(os.environ['HALVO_OPENED'], 'a') as f:\n    f.write('|'.join(sys.argv[1:]) + '\\n')\n");
    // %u in Exec passes one address per launch. MimeType lists the web and mail schemes and also
    // inode/directory, so the reveal fallback can land here too.
    write_text(apps / "recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/usr/bin/python3 " + (home.path() / "record.py").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                   "x-scheme-handler/file;inode/directory;\n");
    // The defaults live under XDG_CONFIG_HOME and point http, https, mailto and folders at the
    // recorder. The file scheme gets no default entry here.
    write_text(home.path() / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n"
               "x-scheme-handler/mailto=recorder.desktop\ninode/directory=recorder.desktop\n");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // Both *_DIRS variables name a folder that is never created, so no system-wide handler or
    // default can answer in place of the recorder.
    setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (home.path() / "none").c_str(), 1);
    // Launched handlers find the record file through this variable, which they get from this
    // process's environment.
    setenv("HALVO_OPENED", opened.c_str(), 1);
  }
  // Reads the record file and splits it on newlines, one element per launch, in the order the
  // launches appended.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = read_text(opened), line;
    std::stringstream ss(text);
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }
};
TestDesktop& desktop() {
  static TestDesktop d;
  return d;
}
// Namespace-scope initialization calls desktop() before main, so before gtest runs any suite setup
// or test. The comma operator drops the reference and keeps only true.
const bool DESKTOP_READY = (desktop(), true);

class Opening : public ::testing::Test {
 protected:
  // One private bus serves the whole suite. No X server is needed to open addresses. The bus is
  // where the reveal test's fake file manager is looked up.
  static void SetUpTestSuite() { bus_ = new svc_test::DesktopSession(/*with_display=*/false); }
  static void TearDownTestSuite() { delete bus_; }
  // Removing the record file lets every test count its launches from zero.
  void SetUp() override { fs::remove(desktop().opened); }
  // Handlers are separate processes that write later, so this polls until at least n lines exist.
  // It returns false on timeout.
  bool opened(std::size_t n) {
    return wait_for([&] { return desktop().lines().size() >= n; });
  }
  static inline svc_test::DesktopSession* bus_ = nullptr;
};

TEST_F(Opening, WebAndMailAddressesGoToTheirHandlerAsOneArgument) {
  auto opener = make_system_opener();
  // The addresses carry a query, '&', '%20', a fragment, an upper-case scheme and shell characters
  // ($(), backticks, ';'). Each must still reach the handler byte for byte as a single argument.
  const std::string urls[] = {"https://halvo.example/support?topic=a&b=%20c#top", "HTTP://halvo.example",
                              "mailto:support@halvo.example?subject=Hello%20there", "https://halvo.example/$(id)`id`;x"};
  for (const std::string& url : urls) {
    Status st = opener->open_url(url);
    ASSERT_TRUE(st.ok()) << url << ": " << st.error();
  }
  ASSERT_TRUE(opened(4));
  auto got = desktop().lines();
  // The four launches are separate processes, so their lines may land in any order. Sorting both
  // sides compares them as sets.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want(std::begin(urls), std::end(urls));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Opening, EveryOtherAddressIsRefused) {
  auto opener = make_system_opener();
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/passwd", "only http, https and mailto addresses are opened"},
      {"javascript:alert(1)", "only http, https and mailto addresses are opened"},
      {"halvo://localhost/index.html", "only http, https and mailto addresses are opened"},
      {"ftp://halvo.example/", "only http, https and mailto addresses are opened"},
      {"/usr/bin/xterm", "only http, https and mailto addresses are opened"},
      {"--help", "only http, https and mailto addresses are opened"},
      {"", "only http, https and mailto addresses are opened"},
      {"https://halvo.example/ --new-window", "the address holds spaces or control characters"},
      {"https://halvo.example/\nx", "the address holds spaces or control characters"},
      {"https://", "the address names no host"},
      {"https://[::1", "it is not a valid address"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    Status st = opener->open_url(url);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Refused to open '" + url + "': " + why);
  }
  // Short: it proves that nothing is opened, so there is no event to wait for.
  wait_for([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(desktop().lines().empty());
}

// The folder name holds a space and '#'. In the URI sent to the file manager these must become %20
// and %23, while the file name stays as it is.
TEST_F(Opening, RevealShowsTheItemInTheFileManagerElseOpensItsFolder) {
  TempDir files;
  fs::path item = files.path() / "my sessions #1" / "session_20240102_030405.csv";
  write_text(item, "x");
  // Worked example: "my sessions #1" becomes "my%20sessions%20%231", which is "%23" followed by
  // the literal 1.
  std::string folder_uri = "file://" + (files.path() / "my%20sessions%20%231").string();
  auto opener = make_system_opener();
  {
    Child fm({"/usr/bin/python3", std::string(HALVO_SOURCE_DIR) + "/tools/testing/fake_file_manager.py"});
    // Waiting for the "ready" line keeps reveal from running before the fake file manager is up.
    ASSERT_TRUE(fm.wait_output("ready"));
    Status st = opener->reveal(item);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(fm.wait_output("ShowItems "));
    EXPECT_NE(fm.output().find("ShowItems " + folder_uri + "/session_20240102_030405.csv\n"), std::string::npos) << fm.output();
  }
  // No file manager on the bus now: the folder opens with the system handler (GIO hands a
  // local folder over as its path, one argument).
  Status st = opener->reveal(item);
  ASSERT_TRUE(st.ok()) << st.error();
  // With the file manager gone, the recorder is expected to get the item's parent folder as a
  // plain path, not as a file URI.
  ASSERT_TRUE(opened(1));
  EXPECT_EQ(desktop().lines(), std::vector<std::string>{item.parent_path().string()});

  // A missing item and a relative path are refused with their own messages before anything is
  // launched.
  EXPECT_EQ(opener->reveal(files.path() / "missing.csv").error(), "No such file or folder");
  EXPECT_EQ(opener->reveal("relative.csv").error(), "the path is not absolute");
}

}  // namespace
}  // namespace halvo::platform::shell
