// Native dialogs under Xvfb: a coroutine on the runtime asks, the test thread plays the main
// thread and answers the dialog the way a click would.
#include <gtest/gtest.h>

#include <atomic>

#include "halvo/platform/shell/services/dialogs.hpp"
#include "services_harness.hpp"

#include <gtk/gtk.h>

HALVO_SVC_KEEP_GTK_CACHES

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;
using svc_test::TempDir;
using svc_test::post_to_test_thread;
using svc_test::wait_for;
using svc_test::write_text;


// Returns the last mapped toplevel of T's type, or null when none is shown. Requiring mapped means
// a dialog that is hidden or not yet shown is not found.
template <class T>
GtkWidget* find_shown() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, T::type()) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}
// Tag types that give find_shown the GType to match.
struct MessageType {
  static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct ChooserType {
  static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

// Collects the labels of the action-area buttons in container order. The deprecated accessor is
// wrapped to silence its warning.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> out;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_BUTTON(k->data)) out.emplace_back(gtk_button_get_label(GTK_BUTTON(k->data)));
  g_list_free(kids);
  return out;
}

// The display session and GTK are set up once for the whole suite. Each test gets a fresh parent
// window, a Dialogs that posts its main-thread work to the test thread, and a started runtime for
// the coroutines.
class DialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new svc_test::DesktopSession(/*with_display=*/true);
    svc_test::gtk_without_gl();
    // With portals off, the file chooser is GTK's own dialog in this process and shows up among
    // the toplevels. The memory backend keeps GSettings writes out of the user's settings.
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // The display is closed while the session that provides it still exists.
  static void TearDownTestSuite() {
    gdk_display_close(gdk_display_get_default());
    delete session_;
  }
  void SetUp() override {
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent_);
    dialogs_ = make_gtk_dialogs(post_to_test_thread, [this] { return GTK_WINDOW(parent_); });
    rt_.start();
  }
  // The runtime is stopped before the parent it may still reference is destroyed.
  void TearDown() override {
    rt_.stop();
    gtk_widget_destroy(parent_);
  }

  // Runs `task` on the runtime; the result lands in `out` while the test thread runs GTK.
  template <class T>
  void start(Task<T> task, std::optional<T>& out) {
    // The coroutine lambda captures nothing, so its frame holds only the moved task and a
    // reference to out. out must stay alive until the task finishes.
    rt_.spawn([](Task<T> t, std::optional<T>& o) -> Task<void> { o = co_await std::move(t); }(std::move(task), out));
  }

  static inline svc_test::DesktopSession* session_ = nullptr;
  GtkWidget* parent_ = nullptr;
  std::unique_ptr<Dialogs> dialogs_;
  rt::Runtime rt_{rt::Runtime::Options{rt::Runtime::Mode::threaded, 2, 1}};
};

// Each case checks the shown dialog's title, text, parent, modality and button labels. It then
// checks that no answer exists before the response, and that the response maps to the expected
// answer.
TEST_F(DialogsTest, QuestionsAnswerWithTheButtonThatWasPressed) {
  struct Case {
    const char* what;
    bool confirm;  // confirm (OK/Cancel) rather than ask (Yes/No)
    MessageDialog dialog;
    std::vector<std::string> buttons;
    int response;
    bool answer;
  };
  // Closing the dialog without a button, GTK_RESPONSE_DELETE_EVENT, answers false. With custom
  // labels, the yes label is the second button. The last case uses format and markup characters,
  // which must come back verbatim.
  const Case cases[] = {
      {"ask, yes", false, {"Reset", "Delete everything?", DialogKind::warning}, {"_No", "_Yes"}, GTK_RESPONSE_YES, true},
      {"ask, no", false, {"Reset", "Delete everything?", DialogKind::warning}, {"_No", "_Yes"}, GTK_RESPONSE_NO, false},
      {"ask, closed", false, {"Reset", "Delete?"}, {"_No", "_Yes"}, GTK_RESPONSE_DELETE_EVENT, false},
      {"ask, own labels", false, {"Skin", "Delete skin?", DialogKind::info, "Delete", "Keep"}, {"Keep", "Delete"}, GTK_RESPONSE_YES, true},
      {"confirm, ok", true, {"Update", "Restart now?"}, {"_Cancel", "_OK"}, GTK_RESPONSE_OK, true},
      {"confirm, cancel", true, {"Update", "Restart now?"}, {"_Cancel", "_OK"}, GTK_RESPONSE_CANCEL, false},
      // Page text is shown as text, never as markup or a format.
      {"plain text", false, {"%s%n", "<b>%s%s</b> & more"}, {"_No", "_Yes"}, GTK_RESPONSE_YES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> answer;
    start(c.confirm ? dialogs_->confirm(c.dialog) : dialogs_->ask(c.dialog), answer);
    GtkWidget* d = nullptr;
    ASSERT_TRUE(wait_for([&] { return (d = find_shown<MessageType>()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), c.dialog.title.c_str());
    gchar* text = nullptr;
    g_object_get(d, "text", &text, nullptr);
    EXPECT_STREQ(text, c.dialog.message.c_str());
    g_free(text);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(parent_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
    EXPECT_EQ(button_labels(d), c.buttons);
    // Still empty here, which shows the coroutine waits for the response rather than answering
    // early.
    EXPECT_FALSE(answer.has_value());
    gtk_dialog_response(GTK_DIALOG(d), c.response);
    ASSERT_TRUE(wait_for([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST_F(DialogsTest, AMessageEndsWhenDismissedOrWhenItsWindowGoes) {
  std::optional<bool> done;
  rt_.spawn([](Dialogs& d, std::optional<bool>& o) -> Task<void> {
    // Named, not a braced temporary: g++ 12 destroys aggregate temporaries inside a co_await
    // expression wrongly.
    MessageDialog saved{"Halvo", "Saved."};
    co_await d.message(saved);
    o = true;
  }(*dialogs_, done));
  GtkWidget* d = nullptr;
  ASSERT_TRUE(wait_for([&] { return (d = find_shown<MessageType>()) != nullptr; }));
  EXPECT_EQ(button_labels(d), std::vector<std::string>{"_OK"});
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  ASSERT_TRUE(wait_for([&] { return done.has_value(); }));

  // The parent window is destroyed while a question is open: the answer is "no".
  std::optional<bool> answer;
  start(dialogs_->ask({"Reset", "Delete?"}), answer);
  ASSERT_TRUE(wait_for([&] { return find_shown<MessageType>() != nullptr; }));
  // A new parent replaces the destroyed one, so TearDown still has a window to destroy.
  gtk_widget_destroy(parent_);
  parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ASSERT_TRUE(wait_for([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
}

// Runs twice: once choosing RETRO.ZIP, and once cancelling (the empty name), which must yield an
// empty path.
TEST_F(DialogsTest, OpenFileOffersTheNamedFiltersAndGivesTheChosenFile) {
  TempDir files;
  write_text(files.path() / "neon.halvo-overlay", "x");
  write_text(files.path() / "RETRO.ZIP", "x");
  using Path = std::optional<fs::path>;
  for (const char* name : {"RETRO.ZIP", ""}) {
    SCOPED_TRACE(name);
    std::optional<Path> chosen;
    start(dialogs_->open_file({"Import overlay", {{"Halvo Overlay", {"halvo-overlay", "zip"}}}, files.path()}), chosen);
    GtkWidget* d = nullptr;
    ASSERT_TRUE(wait_for([&] { return (d = find_shown<ChooserType>()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Import overlay");
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Halvo Overlay");
    // The filter lets both extensions through in any letter case, and nothing else.
    auto passes = [&](const char* file) {
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = file;
      return static_cast<bool>(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info));
    };
    EXPECT_TRUE(passes("neon.halvo-overlay"));
    EXPECT_TRUE(passes("RETRO.ZIP"));
    EXPECT_TRUE(passes("retro.Zip"));
    EXPECT_FALSE(passes("retro.zip.exe"));
    EXPECT_FALSE(passes("notes.txt"));
    g_slist_free(filters);
    // The test polls until the chooser reports the selected file before accepting, so the accept
    // response carries that file.
    if (*name) {
      ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), (files.path() / name).c_str()));
      ASSERT_TRUE(wait_for([&] {
        gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        bool ok = f && fs::path(f) == files.path() / name;
        g_free(f);
        return ok;
      }));
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(wait_for([&] { return chosen.has_value(); }));
    if (*name) EXPECT_EQ(*chosen, Path(files.path() / name));
    else EXPECT_EQ(*chosen, Path());
  }
}

// Each character is put in its own bracket: letters get both cases, and other characters stay
// alone. This makes *, [ and ] match literally, so "a*[b]" becomes "*.[aA][*][[][bB][]]".
TEST(DialogPatterns, ExtensionsMatchInAnyCaseAndStayLiteral) {
  EXPECT_EQ(case_blind_pattern("zip"), "*.[zZ][iI][pP]");
  EXPECT_EQ(case_blind_pattern("halvo-overlay"), "*.[hH][aA][lL][vV][oO]-[oO][vV][eE][rR][lL][aA][yY]");
  EXPECT_EQ(case_blind_pattern("a*[b]"), "*.[aA][*][[][bB][]]");
}

}  // namespace
}  // namespace halvo::platform::shell
