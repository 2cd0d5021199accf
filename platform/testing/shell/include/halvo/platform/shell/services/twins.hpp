#pragma once
// In-memory twins of the OS services for headless tests: they keep what they were asked in
// memory, answer as scripted, and fail on request with a given text.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvo/platform/shell/services/autostart.hpp"
#include "halvo/platform/shell/services/dialogs.hpp"
#include "halvo/platform/shell/services/global_shortcut.hpp"
#include "halvo/platform/shell/services/opener.hpp"
#include "halvo/platform/shell/services/process.hpp"
#include "halvo/platform/shell/services/tray.hpp"
#include "halvo/platform/shell/services/updater.hpp"

namespace halvo::platform::shell::testing {

// Presses and releases are delivered inline, on the calling thread.
class MemoryShortcuts final : public GlobalShortcuts {
 public:
  explicit MemoryShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {}
  Status register_shortcut(const Accelerator& accelerator) override;
  Status unregister_shortcut(const Accelerator& accelerator) override;
  bool is_registered(const Accelerator& accelerator) const override;

  // Another program holds this shortcut from now on.
  void take_elsewhere(const Accelerator& accelerator);
  // The next register (or unregister) fails with `text`.
  void fail_next_register(std::string text);
  void fail_next_unregister(std::string text);
  std::vector<std::string> registered() const;  // canonical texts, sorted
  // Every register and unregister, in order: "register CommandOrControl+Shift+Space".
  std::vector<std::string> log() const;
  // A press or release of a registered shortcut; false when it is not registered.
  bool press(const Accelerator& accelerator);
  bool release(const Accelerator& accelerator);

 private:
  ShortcutHandler handler_;
  mutable std::mutex m_;
  std::set<std::string> registered_, elsewhere_;
  std::optional<std::string> register_failure_, unregister_failure_;
  std::vector<std::string> log_;
};

class MemoryAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  bool enabled = false;
  std::optional<std::string> query_failure, enable_failure, disable_failure;  // kept until cleared
  std::vector<std::string> calls;  // "is_enabled", "enable", "disable"
};

// Answers are taken in order; without a scripted answer a question is "no" and no file is
// chosen.
class MemoryDialogs final : public Dialogs {
 public:
  struct Request {
    std::string kind;  // "ask", "confirm", "message", "open_file"
    MessageDialog message;
    OpenFileDialog open;
  };
  Task<bool> ask(const MessageDialog& dialog) override;
  Task<bool> confirm(const MessageDialog& dialog) override;
  Task<void> message(const MessageDialog& dialog) override;
  Task<std::optional<std::filesystem::path>> open_file(const OpenFileDialog& dialog) override;

  void answer(bool yes);
  void choose(std::optional<std::filesystem::path> file);
  std::vector<Request> requests() const;

 private:
  bool next_answer();
  bool question(const char* kind, const MessageDialog& d);
  mutable std::mutex m_;
  std::deque<bool> answers_;
  std::deque<std::optional<std::filesystem::path>> files_;
  std::vector<Request> requests_;
};

// Refuses the same addresses as the system opener.
class MemoryOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status reveal(const std::filesystem::path& path) override;

  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::optional<std::string> reveal_failure;
};

class MemoryProcess final : public ProcessControl {
 public:
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }
  std::vector<int> exits;
  int restarts = 0;
};

class MemoryUpdater final : public Updater {
 public:
  Result<std::optional<UpdateInfo>> check() override;
  Result<VerifiedUpdate> download(const UpdateInfo& update) override;
  Status install(const VerifiedUpdate& update) override;

  std::optional<UpdateInfo> offer;  // what check answers
  std::optional<std::string> check_failure, download_failure, install_failure;
  std::vector<std::string> downloads;  // versions, in order
  std::vector<std::string> installs;
  int checks = 0;
};

// A tray that lives in memory; build() is the TrayBuilder to hand to the program.
class MemoryTrayHost {
 public:
  TrayBuilder builder();
  // The next build fails with `text` (as without any tray host).
  void fail_next_build(std::string text) { failure_ = std::move(text); }
  bool built() const { return built_; }
  // What the program built the tray with (after a successful build).
  const TrayOptions& options() const { return options_; }
  std::string tooltip() const { return tooltip_; }
  // As the user: a menu item, or the icon.
  void click_menu(const std::string& item_id);
  void click_icon(const TrayIconEvent& event);

 private:
  friend class MemoryTray;
  std::optional<std::string> failure_;
  bool built_ = false;
  TrayOptions options_;
  std::string tooltip_;
};

}  // namespace halvo::platform::shell::testing
