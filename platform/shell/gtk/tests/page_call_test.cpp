// Functions run in a page with text arguments, as events reach the pages: every call gets its
// arguments, and nothing of them stays behind once the calls are answered. The sanitizer's leak
// check at exit is what catches arguments left allocated; the payloads are large so a leak of
// them stands out from whatever the engine keeps for the process's life.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "../src/app_core.hpp"
#include "services_harness.hpp"

// What lives until the process ends: GTK's font caches and the web engine's JavaScript allocator.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace halvo::platform::shell::gtk {
namespace {

struct Answers {
  int pending = 0;
  std::vector<std::string> values;
};

void on_answer(GObject* source, GAsyncResult* res, gpointer data) {
  auto& a = *static_cast<Answers*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v) {
    char* s = jsc_value_to_string(v);
    a.values.emplace_back(s ? s : "");
    g_free(s);
    g_object_unref(v);
  } else {
    a.values.emplace_back(std::string("error: ") + (err ? err->message : "?"));
  }
  if (err) g_error_free(err);
  --a.pending;
}

TEST(PageCall, EveryCallGetsItsArgumentsAndNoneStayAllocated) {
  svc_test::DesktopSession session(/*with_display=*/true);
  svc_test::TempDir root;
  svc_test::web_engine_home(root.path());
  // GLib's slice allocator keeps its blocks reachable, which hides a leaked GVariant from the leak
  // check. GLib reads this as it loads, so it comes from the test's environment (CMake sets it).
  ASSERT_STREQ(getenv("G_SLICE"), "always-malloc") << "run with G_SLICE=always-malloc";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><title>ready</title>", "about:blank");
  ASSERT_TRUE(svc_test::wait_for([&] {
    const char* t = webkit_web_view_get_title(view);
    return t && std::string(t) == "ready" && !webkit_web_view_is_loading(view);
  }));

  // 40 calls of 256 KiB each: about 10 MiB if their arguments were kept.
  const int calls = 40;
  Answers answers;
  answers.pending = calls;
  for (int i = 0; i < calls; ++i) {
    const std::string name = "event-" + std::to_string(i);
    const std::string payload(256 * 1024 + i, 'x');
    call_page_function(view, "return event + ':' + payload.length;", {{"event", name.c_str()}, {"payload", payload.c_str()}},
                       on_answer, &answers);
  }
  ASSERT_TRUE(svc_test::wait_for([&] { return answers.pending == 0; }));
  ASSERT_EQ(answers.values.size(), static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i)
    EXPECT_EQ(answers.values[i], "event-" + std::to_string(i) + ":" + std::to_string(256 * 1024 + i));

  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace halvo::platform::shell::gtk
