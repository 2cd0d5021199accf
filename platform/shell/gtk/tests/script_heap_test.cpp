// The pages' script heaps are collected in full only. With the engine's young collections, each
// one moved what a page had in flight at that moment to the old generation, where it stayed until
// a full collection tens of megabytes later. The engine's own collection log, which its web
// process writes to the standard error it inherits, tells which collections it made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>

#include "halvo/platform/shell/app.hpp"
#include "services_harness.hpp"

// What lives until the process ends: GTK's font caches and the web engine's JavaScript allocator.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace halvo::platform::shell {
namespace {

// About 100 MB of short-lived objects, a few rounds of them alive at a time: several
// collections' worth, the way a page rebuilding its history for every value allocates.
const char* CHURN =
    "<!doctype html><title>busy</title><script>"
    "const keep = [];"
    "for (let round = 0; round < 200; round++) {"
    "  const a = [];"
    "  for (let i = 0; i < 10000; i++) a.push({ i, text: 'x' + i });"
    "  keep.push(a);"
    "  if (keep.length > 3) keep.shift();"
    "}"
    "document.title = 'done';"
    "</script>";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ScriptHeap, ThePagesHeapsAreCollectedInFullOnly) {
  svc_test::DesktopSession session(/*with_display=*/true);
  svc_test::TempDir root;
  svc_test::web_engine_home(root.path());

  // A setting of the user's own stays.
  setenv(GENERATIONAL_GC_VARIABLE, "1", 1);
  prepare_web_engine_environment();
  EXPECT_STREQ(getenv(GENERATIONAL_GC_VARIABLE), "1");
  unsetenv(GENERATIONAL_GC_VARIABLE);
  prepare_web_engine_environment();
  ASSERT_STREQ(getenv(GENERATIONAL_GC_VARIABLE), "0");

  setenv("JSC_logGC", "1", 1);
  const auto log_path = root.path() / "engine-stderr.txt";
  const int log = open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(log, 2), 0);  // the web process is started below and inherits it
  close(log);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, CHURN, "about:blank");
  const bool done = svc_test::wait_for([&] {
    const char* t = webkit_web_view_get_title(view);
    return t && std::string(t) == "done";
  });
  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(done) << "the page did not finish";

  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string logged = text.str();
  // The log's first line of each collection names its kind.
  EXPECT_GT(count(logged, "=> FullCollection"), 0) << "no collection logged; the engine's log:\n" << logged.substr(0, 2000);
  EXPECT_EQ(count(logged, "=> EdenCollection"), 0) << "young collections were made; the engine's log:\n"
                                                    << logged.substr(0, 2000);
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace halvo::platform::shell
