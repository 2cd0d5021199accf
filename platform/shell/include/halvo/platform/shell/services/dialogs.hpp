#pragma once
// Native dialogs: ask (yes/no), confirm (OK/cancel), message, and open one file with named
// extension filters. The GTK dialogs are built and run on the main thread; the coroutine that
// asked waits without holding it. A dialog that goes away unanswered (its window closed, the
// program ending) counts as "no" / "cancel" / nothing chosen.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvo/platform/shell/services/global_shortcut.hpp"  // MainThreadPoster
#include "halvo/rt/runtime.hpp"

typedef struct _GtkWindow GtkWindow;

namespace halvo::platform::shell {

using rt::Task;

enum class DialogKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  std::string ok_label;      // empty: the usual "Yes" / "OK"
  std::string cancel_label;  // empty: the usual "No" / "Cancel"
};

struct FileFilter {
  std::string name;                     // "Halvo Overlay"
  std::vector<std::string> extensions;  // without the dot: "halvo-overlay", "zip"
};

struct OpenFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> folder;  // where it starts
};

// The description is copied before the call returns. Pass a named one: g++ 12 mishandles
// aggregate temporaries (holding strings) inside a co_await expression.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Task<bool> ask(const MessageDialog& dialog) = 0;
  virtual Task<bool> confirm(const MessageDialog& dialog) = 0;
  virtual Task<void> message(const MessageDialog& dialog) = 0;
  virtual Task<std::optional<std::filesystem::path>> open_file(const OpenFileDialog& dialog) = 0;
};

// GTK dialogs. `post` reaches the main thread; `parent` (called there) gives the window the
// dialogs belong to, or null.
std::unique_ptr<Dialogs> make_gtk_dialogs(MainThreadPoster post, std::function<GtkWindow*()> parent);

// "*.zip" as a pattern that also matches "*.ZIP" (GTK's patterns are case-sensitive).
std::string case_blind_pattern(const std::string& extension);

}  // namespace halvo::platform::shell
