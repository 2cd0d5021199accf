#pragma once
// Launch at sign-in on Linux desktops: an XDG autostart entry, a desktop entry file in the
// user's autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). The program
// is registered when its entry exists and is not hidden.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/services/autostart.hpp"

namespace halvo::platform::shell {

struct AutostartEntry {
  std::string app_id;                  // names the file: "<app_id>.desktop"
  std::string name;                    // Name=
  std::filesystem::path executable;    // absolute
  std::vector<std::string> arguments;  // launch arguments (the program passes none)
  std::string icon;                    // Icon= (empty: no key)
};

// One argument of an Exec line, quoted by the Desktop Entry rules (and escaped for the
// string value it sits in), or an error when it cannot be written there: line breaks and other
// control characters, and text that is not UTF-8.
Result<std::string> quote_exec_argument(std::string_view argument);

// The whole entry file, or the error of its Exec line.
Result<std::string> autostart_entry_text(const AutostartEntry& entry);

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> user_config_dir();

class XdgAutostart final : public Autostart {
 public:
  // `config_dir` none: user_config_dir() at each call.
  explicit XdgAutostart(AutostartEntry entry, std::optional<std::filesystem::path> config_dir = std::nullopt);
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;
  // The entry's path, or the error when no configuration folder can be found.
  Result<std::filesystem::path> entry_path() const;

 private:
  AutostartEntry entry_;
  std::optional<std::filesystem::path> config_dir_;
};

}  // namespace halvo::platform::shell
