/*
 * Creates, reads and removes the XDG autostart desktop entry behind XdgAutostart.
 * autostart_entry_text builds the file text, quoting the executable and each argument of the Exec
 * line through quote_exec_argument. enable writes that text into "autostart" under the
 * configuration folder, is_enabled reads it back with GLib's key file parser, and disable deletes
 * it. entry_path works out the folder on every call unless the constructor was given a fixed one.
 */
#include "halvo/platform/shell/os/autostart.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "halvo/rt/files.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {
namespace fs = std::filesystem;

namespace {

struct KeyFileDeleter {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// Booleans of a key file group, false when the key is missing or not a boolean.
bool key_is(GKeyFile* file, const char* key, bool value) {
  GError* err = nullptr;
  // A missing key or a non-boolean value sets err, so key_is then answers false whether `value` is
  // true or false; is_enabled therefore takes an absent Hidden as not hidden and an absent
  // X-GNOME-Autostart-enabled as enabled.
  gboolean b = g_key_file_get_boolean(file, "Desktop Entry", key, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  return static_cast<bool>(b) == value;
}

}  // namespace

Result<std::string> quote_exec_argument(std::string_view argument) {
  // Bytes of 0x80 and above pass the loop below; only ASCII control characters, line breaks and
  // '%' are refused there.
  if (!rt::is_valid_utf8(argument)) return Error{"it is not valid UTF-8 text"};
  for (unsigned char c : argument) {
    if (c == '\n' || c == '\r') return Error{"it holds a line break"};
    if (c < 0x20 || c == 0x7f) return Error{"it holds a control character"};
    // "%%" is the written form of '%', but GIO looks for the program before it expands it.
    if (c == '%') return Error{"it holds a '%' sign, which desktop launchers do not start reliably"};
  }
  // Quoting rule: inside double quotes, '"', '`', '$' and '\' take a backslash. Then the string
  // rule of the key file doubles every backslash.
  std::string out = "\"";
  // Each special character gets two layers of escaping. For example, a"b becomes "a\\"b", which
  // the key file reads back as "a\"b" for the Exec quoting. Likewise, a\b becomes "a\\\\b".
  for (char c : argument) {
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> autostart_entry_text(const AutostartEntry& entry) {
  // A relative path is refused before anything is quoted, so the Exec line never depends on the
  // session's working folder.
  if (!entry.executable.is_absolute()) return Error{"The program's path is not absolute: " + entry.executable.string()};
  std::string exec;
  auto exe = quote_exec_argument(entry.executable.string());
  if (!exe) return Error{"The program's path cannot be written in an autostart entry: " + exe.error()};
  exec = exe.value();
  for (const std::string& a : entry.arguments) {
    auto q = quote_exec_argument(a);
    if (!q) return Error{"A launch argument cannot be written in an autostart entry: " + q.error()};
    exec += ' ' + q.value();
  }
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  // Name and Icon are our own fixed texts; escape them by the string rule all the same.
  auto plain = [](const std::string& v) {
    // Line breaks and tabs become spaces, so a Name or Icon value cannot start a new key line;
    // backslashes are doubled.
    std::string r;
    for (char c : v) {
      if (c == '\\') r += "\\\\";
      else if (c == '\n' || c == '\r' || c == '\t') r += ' ';
      else r += c;
    }
    return r;
  };
  out += "Name=" + plain(entry.name) + "\n";
  if (!entry.icon.empty()) out += "Icon=" + plain(entry.icon) + "\n";
  out += "Exec=" + exec + "\n";
  // This key is the one that is_enabled checks, and it is always written as true.
  out += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

std::optional<fs::path> user_config_dir() {
  // An empty or relative XDG_CONFIG_HOME is ignored and the code falls back to HOME; if both are
  // unusable the result is none.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute()) return fs::path(h) / ".config";
  return std::nullopt;
}

XdgAutostart::XdgAutostart(AutostartEntry entry, std::optional<fs::path> config_dir)
    : entry_(std::move(entry)), config_dir_(std::move(config_dir)) {}

Result<fs::path> XdgAutostart::entry_path() const {
  // A folder given to the constructor takes precedence over the environment.
  auto dir = config_dir_ ? config_dir_ : user_config_dir();
  if (!dir) return Error{"cannot find the user's configuration folder (neither XDG_CONFIG_HOME nor HOME is set)"};
  return *dir / "autostart" / (entry_.app_id + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  std::error_code ec;
  auto st = fs::status(path.value(), ec);
  // A missing entry means disabled, not an error; any other failure to stat the file, such as a
  // permission problem, is reported.
  if (ec && ec != std::errc::no_such_file_or_directory) return Error{"Failed to read " + path.value().string() + ": " + ec.message()};
  if (!fs::exists(st)) return false;
  std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
  GError* err = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.value().c_str(), G_KEY_FILE_NONE, &err)) {
    // Only a G_FILE_ERROR (the file could not be read) is reported as an error; a parse error
    // means the session would not start it, so the answer is false.
    bool unreadable = err->domain == G_FILE_ERROR;
    std::string msg = err->message;
    g_error_free(err);
    // A file the session cannot read as an entry does not start anything.
    if (!unreadable) return false;
    return Error{"Failed to read " + path.value().string() + ": " + msg};
  }
  if (!g_key_file_has_group(file.get(), "Desktop Entry")) return false;
  return !key_is(file.get(), "Hidden", true) && !key_is(file.get(), "X-GNOME-Autostart-enabled", false);
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  auto text = autostart_entry_text(entry_);
  if (!text) return Error{text.error()};
  std::error_code ec;
  fs::create_directories(path.value().parent_path(), ec);
  if (ec) return Error{"Failed to create " + path.value().parent_path().string() + ": " + ec.message()};
  // write_file_atomic returns an error code, which is empty on success.
  if (auto wec = rt::write_file_atomic(path.value(), text.value()))
    return Error{"Failed to write " + path.value().string() + ": " + wec.message()};
  return {};
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  std::error_code ec;
  fs::remove(path.value(), ec);
  // A missing entry counts as success, so disable can be repeated safely.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Error{"Failed to remove " + path.value().string() + ": " + ec.message()};
  return {};
}

}  // namespace halvo::platform::shell
