/*
 * Implements the Dialogs service with GTK message dialogs and the native file chooser. Each
 * request becomes a Task: on_main_until_done posts a job to the main thread that builds the
 * dialog, and the dialog's response callback later resumes the waiting coroutine on that
 * coroutine's own executor. The answer callbacks live on the heap, tied to the dialog, so a dialog
 * destroyed unanswered still produces a result. case_blind_pattern turns a file extension into a
 * glob that matches either letter case.
 */
#include "halvo/platform/shell/services/dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvo/platform/shell/app_handle.hpp"  // EventLoopGone
#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {
namespace {

// Starts `begin` on the main thread and resumes the caller with the value it hands to `done`,
// whenever that comes (a dialog's answer arrives later, from the main loop).
template <class R>
Task<R> on_main_until_done(const MainThreadPoster& post, std::function<void(std::function<void(R)> done)> begin) {
  // Holds either a value or an error, passed as one shared pointer because the completion
  // signature takes a single argument.
  struct Out {
    std::optional<R> value;
    std::exception_ptr error;
  };
  // The handler sits behind shared pointers so the main-thread job and the dialog callback can
  // both hold it. `once` lets only the first result through.
  auto init = [&post, begin = std::move(begin)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finish = [ex, h, once](std::shared_ptr<Out> out) {
      // A second call, such as the destroy notify after an answer, is dropped, so the coroutine
      // resumes only once.
      if (once->exchange(true)) return;
      // Resumes on the handler's executor, not on the GTK main thread that called finish.
      boost::asio::post(ex, [h, out]() mutable { std::move(*h)(out); });
    };
    post([begin = std::move(begin), finish](bool run) mutable {
      auto out = std::make_shared<Out>();
      // A false `run` ends the wait with EventLoopGone instead of leaving the coroutine suspended.
      if (!run) {
        out->error = std::make_exception_ptr(EventLoopGone());
        finish(out);
        return;
      }
      try {
        begin([finish](R v) {
          auto o = std::make_shared<Out>();
          o->value = std::move(v);
          finish(o);
        });
      } catch (...) {
        // An exception thrown by begin while setting up the dialog is carried back and rethrown in
        // the coroutine.
        out->error = std::current_exception();
        finish(out);
      }
    });
  };
  auto out = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::shared_ptr<Out>)>(
      std::move(init), boost::asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  // out->value is set on every path that carries no error.
  co_return std::move(*out->value);
}

// Any kind other than warning or error shows as information.
GtkMessageType message_type(DialogKind k) {
  switch (k) {
    case DialogKind::warning: return GTK_MESSAGE_WARNING;
    case DialogKind::error: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_INFO;
  }
}

enum class Buttons { yes_no, ok_cancel, ok };

// Shows a message dialog; `done` gets true for the affirmative answer, false for anything else
// (including the dialog being destroyed unanswered).
void show_message(GtkWindow* parent, const MessageDialog& d, Buttons buttons, std::function<void(bool)> done) {
  // Yes/no dialogs always show the question icon, whatever d.kind is.
  GtkWidget* w = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        buttons == Buttons::yes_no ? GTK_MESSAGE_QUESTION : message_type(d.kind),
                                        GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  // Empty labels fall back to GTK defaults, where the underscore marks the access key.
  auto label = [](const std::string& given, const char* fallback) { return given.empty() ? fallback : given.c_str(); };
  switch (buttons) {
    case Buttons::yes_no:
      gtk_dialog_add_buttons(GTK_DIALOG(w), label(d.cancel_label, "_No"), GTK_RESPONSE_NO, label(d.ok_label, "_Yes"),
                             GTK_RESPONSE_YES, nullptr);
      break;
    case Buttons::ok_cancel:
      gtk_dialog_add_buttons(GTK_DIALOG(w), label(d.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL, label(d.ok_label, "_OK"),
                             GTK_RESPONSE_OK, nullptr);
      break;
    case Buttons::ok:
      gtk_dialog_add_buttons(GTK_DIALOG(w), label(d.ok_label, "_OK"), GTK_RESPONSE_OK, nullptr);
      break;
  }
  // Owned by the widget's data slot, whose destroy notify deletes it when the widget goes away.
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_object_set_data_full(G_OBJECT(w), "halvo-done", cb, [](gpointer p) {
    // Destroyed unanswered: the answer is "no". After an answer this is a no-op.
    auto* f = static_cast<std::function<void(bool)>*>(p);
    (*f)(false);
    delete f;
  });
  // The handler answers through done and then destroys the dialog. The data's destroy notify then
  // calls done(false) as well, and on_main_until_done's once-flag discards that call.
  g_signal_connect(w, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer) {
                     // Only YES or OK count as affirmative; NO, CANCEL or a closed window give
                     // false.
                     auto* f = static_cast<std::function<void(bool)>*>(g_object_get_data(G_OBJECT(dialog), "halvo-done"));
                     (*f)(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   nullptr);
  gtk_widget_show_all(w);
}

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(MainThreadPoster post, std::function<GtkWindow*()> parent) : post_(std::move(post)), parent_(std::move(parent)) {}

  // None of these is a coroutine itself: the dialog's description is moved into the main-thread
  // job right here, not out of a coroutine frame.
  Task<bool> ask(const MessageDialog& d) override { return show(d, Buttons::yes_no); }
  Task<bool> confirm(const MessageDialog& d) override { return show(d, Buttons::ok_cancel); }
  // Waits only for the dialog to close; the bool is thrown away.
  Task<void> message(const MessageDialog& d) override { return discard(show(d, Buttons::ok)); }

  Task<std::optional<std::filesystem::path>> open_file(const OpenFileDialog& d) override {
    using Path = std::optional<std::filesystem::path>;
    // Copies the parent getter so the main-thread job holds its own copy instead of reaching into
    // this object.
    auto parent = parent_;
    // `d` is copied into the job, so the caller's description does not need to outlive this call.
    return on_main_until_done<Path>(post_, [d, parent](std::function<void(Path)> done) {
      GtkFileChooserNative* n = gtk_file_chooser_native_new(d.title.c_str(), parent ? parent() : nullptr,
                                                            GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
      for (const FileFilter& f : d.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Example: "png" gives "*.[pP][nN][gG]".
        for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_blind_pattern(ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(n), filter);
      }
      if (d.folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(n), d.folder->c_str());
      // From here the response handler owns the callback and takes it back into a unique_ptr.
      auto* cb = new std::function<void(Path)>(std::move(done));
      g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                         std::unique_ptr<std::function<void(Path)>> f(static_cast<std::function<void(Path)>*>(p));
                         Path chosen;
                         // Any response other than accept, or a chooser that gives no local file
                         // name, leaves the optional empty.
                         if (response == GTK_RESPONSE_ACCEPT) {
                           if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                             chosen = std::filesystem::path(file);
                             g_free(file);
                           }
                         }
                         (*f)(chosen);
                         // Drops the reference from gtk_file_chooser_native_new after done has
                         // received the result.
                         g_object_unref(dialog);
                       }),
                       cb);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    });
  }

 private:
  Task<bool> show(const MessageDialog& d, Buttons buttons) {
    auto parent = parent_;
    return on_main_until_done<bool>(post_, [d, buttons, parent](std::function<void(bool)> done) {
      show_message(parent ? parent() : nullptr, d, buttons, std::move(done));
    });
  }
  // Waits for the dialog's task to finish and drops its bool.
  static Task<void> discard(Task<bool> t) { co_await std::move(t); }

  MainThreadPoster post_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace

// Letters become bracket pairs, and the glob characters * ? [ ] are wrapped in brackets so they
// match literally. Example: "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]", and "a*" gives "*.[aA][*]".
std::string case_blind_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = rt::ascii_lower(c), upper = rt::ascii_upper(c);
    if (lower != upper) {  // an ASCII letter
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<Dialogs> make_gtk_dialogs(MainThreadPoster post, std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkDialogs>(std::move(post), std::move(parent));
}

}  // namespace halvo::platform::shell
