#include "halvo/platform/shell/services/twins.hpp"

#include <algorithm>

namespace halvo::platform::shell::testing {

// --- shortcuts ---

Status MemoryShortcuts::register_shortcut(const Accelerator& acc) {
  std::lock_guard l(m_);
  // The attempt is logged before any check, so failures show in the log. The order of checks is
  // injected failure, already registered here, then taken by another program.
  log_.push_back("register " + acc.text());
  // std::exchange clears the injected failure as it reads it, so it fails exactly one call.
  if (auto f = std::exchange(register_failure_, std::nullopt)) return Error{*f};
  if (registered_.count(acc.text())) return Error{"'" + acc.text() + "' is already registered"};
  if (elsewhere_.count(acc.text())) return Error{"'" + acc.text() + "' is already taken by another program"};
  registered_.insert(acc.text());
  return {};
}

Status MemoryShortcuts::unregister_shortcut(const Accelerator& acc) {
  std::lock_guard l(m_);
  log_.push_back("unregister " + acc.text());
  if (auto f = std::exchange(unregister_failure_, std::nullopt)) return Error{*f};
  // erase returns 0 when the accelerator was not registered.
  if (!registered_.erase(acc.text())) return Error{"'" + acc.text() + "' is not registered"};
  return {};
}

bool MemoryShortcuts::is_registered(const Accelerator& acc) const {
  std::lock_guard l(m_);
  return registered_.count(acc.text()) > 0;
}

void MemoryShortcuts::take_elsewhere(const Accelerator& acc) {
  std::lock_guard l(m_);
  elsewhere_.insert(acc.text());
}
void MemoryShortcuts::fail_next_register(std::string text) {
  std::lock_guard l(m_);
  register_failure_ = std::move(text);
}
void MemoryShortcuts::fail_next_unregister(std::string text) {
  std::lock_guard l(m_);
  unregister_failure_ = std::move(text);
}
std::vector<std::string> MemoryShortcuts::registered() const {
  std::lock_guard l(m_);
  return {registered_.begin(), registered_.end()};
}
std::vector<std::string> MemoryShortcuts::log() const {
  std::lock_guard l(m_);
  return log_;
}
bool MemoryShortcuts::press(const Accelerator& acc) {
  // is_registered() takes and releases the lock before the handler runs, so the handler may
  // register or unregister shortcuts without deadlocking.
  if (!is_registered(acc)) return false;
  handler_(ShortcutEvent{acc, ShortcutState::pressed});
  return true;
}
bool MemoryShortcuts::release(const Accelerator& acc) {
  if (!is_registered(acc)) return false;
  handler_(ShortcutEvent{acc, ShortcutState::released});
  return true;
}

// --- autostart ---

Result<bool> MemoryAutostart::is_enabled() {
  calls.push_back("is_enabled");
  // Autostart failures stay set, so every call fails until the test clears the field, unlike the
  // one-shot failures of shortcuts.
  if (query_failure) return Error{*query_failure};
  return enabled;
}
Status MemoryAutostart::enable() {
  calls.push_back("enable");
  if (enable_failure) return Error{*enable_failure};
  enabled = true;
  return {};
}
Status MemoryAutostart::disable() {
  calls.push_back("disable");
  if (disable_failure) return Error{*disable_failure};
  enabled = false;
  return {};
}

// --- dialogs ---

bool MemoryDialogs::next_answer() {
  // Called with m_ held by question(). With no queued answer, a question answers false.
  if (answers_.empty()) return false;
  bool a = answers_.front();
  answers_.pop_front();
  return a;
}

bool MemoryDialogs::question(const char* kind, const MessageDialog& d) {
  std::lock_guard l(m_);
  requests_.push_back({kind, d, {}});
  return next_answer();
}

Task<bool> MemoryDialogs::ask(const MessageDialog& d) {
  bool a = question("ask", d);
  co_return a;
}
Task<bool> MemoryDialogs::confirm(const MessageDialog& d) {
  bool a = question("confirm", d);
  co_return a;
}
Task<void> MemoryDialogs::message(const MessageDialog& d) {
  {
    std::lock_guard l(m_);
    requests_.push_back({"message", d, {}});
  }
  co_return;
}
Task<std::optional<std::filesystem::path>> MemoryDialogs::open_file(const OpenFileDialog& d) {
  std::optional<std::filesystem::path> f;
  {
    std::lock_guard l(m_);
    requests_.push_back({"open_file", {}, d});
    // With no file queued the dialog answers nullopt, as it also does when the test queued a
    // nullopt through choose().
    if (!files_.empty()) {
      f = files_.front();
      files_.pop_front();
    }
  }
  co_return f;
}
void MemoryDialogs::answer(bool yes) {
  std::lock_guard l(m_);
  answers_.push_back(yes);
}
void MemoryDialogs::choose(std::optional<std::filesystem::path> file) {
  std::lock_guard l(m_);
  files_.push_back(std::move(file));
}
std::vector<MemoryDialogs::Request> MemoryDialogs::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

// --- opener ---

Status MemoryOpener::open_url(const std::string& url) {
  // A non-empty refusal reason fails the call, and the URL is not recorded.
  if (std::string why = refusal_of_url(url); !why.empty()) return Error{why};
  opened.push_back(url);
  return {};
}
Status MemoryOpener::reveal(const std::filesystem::path& path) {
  if (reveal_failure) return Error{*reveal_failure};
  revealed.push_back(path);
  return {};
}

// --- updater ---

Result<std::optional<UpdateInfo>> MemoryUpdater::check() {
  ++checks;
  if (check_failure) return Error{*check_failure};
  return offer;
}
Result<VerifiedUpdate> MemoryUpdater::download(const UpdateInfo& update) {
  // The version is recorded before the failure check, and the update's bytes are made from its
  // version through the TestOnly tag.
  downloads.push_back(update.version);
  if (download_failure) return Error{*download_failure};
  return VerifiedUpdate(VerifiedUpdate::TestOnly(), update.version, "bytes of " + update.version);
}
Status MemoryUpdater::install(const VerifiedUpdate& update) {
  installs.push_back(update.version());
  if (install_failure) return Error{*install_failure};
  return {};
}

// --- tray ---

class MemoryTray final : public Tray {
 public:
  explicit MemoryTray(MemoryTrayHost& host) : host_(host) {}
  // Clearing built_ on destruction makes later clicks do nothing. The tray holds a reference, so
  // the host must outlive it.
  ~MemoryTray() override { host_.built_ = false; }
  std::string backend() const override { return "memory"; }
  void set_tooltip(const std::string& text) override { host_.tooltip_ = text; }

 private:
  MemoryTrayHost& host_;
};

TrayBuilder MemoryTrayHost::builder() {
  return [this](TrayOptions options) -> Result<std::unique_ptr<Tray>> {
    // The build failure is one-shot; a successful build replaces the options and resets the
    // tooltip from them.
    if (auto f = std::exchange(failure_, std::nullopt)) return Error{*f};
    options_ = std::move(options);
    tooltip_ = options_.tooltip;
    built_ = true;
    return std::unique_ptr<Tray>(std::make_unique<MemoryTray>(*this));
  };
}

void MemoryTrayHost::click_menu(const std::string& id) {
  if (!built_ || !options_.on_menu) return;
  auto it = std::find_if(options_.menu.begin(), options_.menu.end(), [&](const TrayMenuItem& m) { return m.id == id; });
  // Unknown ids and disabled items are ignored, and so is any click before a tray is built.
  if (it == options_.menu.end() || !it->enabled) return;
  options_.on_menu(id);
}

void MemoryTrayHost::click_icon(const TrayIconEvent& e) {
  if (built_ && options_.on_icon) options_.on_icon(e);
}

}  // namespace halvo::platform::shell::testing
