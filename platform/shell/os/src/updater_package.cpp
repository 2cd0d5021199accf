// The package that owns the executable, as dpkg itself tells it: its database is private to it.
#include <sys/wait.h>

#include <algorithm>
#include <memory>

#include "halvo/platform/glib/holders.hpp"
#include "halvo/platform/shell/os/updater.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {

namespace fs = std::filesystem;

namespace {

// `dpkg-query -S` takes patterns: '*', '?', '[' and '\' are matched literally only when escaped.
std::string literal_pattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The owner named by one line of `dpkg-query -S`, when the line is about one of `names`:
// "halvo: /usr/bin/halvo", "libx:amd64, liby: /usr/share/doc/x". Diversion lines ("diversion by
// dash from: /bin/sh", "local diversion to: /x") name no owner.
std::optional<std::string> owner_in(std::string_view line, const std::vector<std::string>& names) {
  const std::size_t sep = line.find(": ");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view owners = line.substr(0, sep);
  if (owners.starts_with("diversion by ") || owners.starts_with("local diversion ")) return std::nullopt;
  if (std::find(names.begin(), names.end(), line.substr(sep + 2)) == names.end()) return std::nullopt;
  const std::string_view first = owners.substr(0, owners.find(", "));
  return std::string(first.substr(0, first.find(':')));  // "halvo:amd64" -> "halvo"
}

}  // namespace

Result<std::optional<std::string>> owning_package(const fs::path& path, const fs::path& package_query) {
  const std::string p = path.string();
  // dpkg keeps a file a line: no package holds a name with a line break.
  if (p.find('\n') != std::string::npos) return std::optional<std::string>{};
  // Debian's merged /usr: a package may hold /bin/x while the file is /usr/bin/x, or the reverse.
  std::vector<std::string> names{p};
  for (std::string_view top : {"/bin/", "/sbin/", "/lib/"}) {
    if (p.starts_with(top)) names.push_back("/usr" + p);
    if (p.starts_with("/usr" + std::string(top))) names.push_back(p.substr(4));
  }

  std::vector<std::string> args{package_query.string(), "-S", "--"};
  for (const std::string& n : names) args.push_back(literal_pattern(n));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The diversion lines are translated; their English form is the one read here.
  std::unique_ptr<gchar*, decltype(&g_strfreev)> env(g_environ_setenv(g_get_environ(), "LC_ALL", "C", TRUE), &g_strfreev);
  glib::Str out, err;
  glib::Error failure;
  int wait_status = 0;
  // A child with an argument vector and no descriptor of ours; standard input is /dev/null.
  if (!g_spawn_sync(nullptr, argv.data(), env.get(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, out.out(), err.out(), &wait_status,
                    failure.out())) {
    // No dpkg-query: no dpkg installed anything here.
    if (g_error_matches(failure.get(), G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT)) return std::optional<std::string>{};
    return Error{"cannot run " + package_query.string() + ": " + failure->message};
  }

  std::string_view text = out ? out.get() : "";
  while (!text.empty()) {
    const std::size_t stop = std::min(text.find('\n'), text.size());
    if (auto owner = owner_in(text.substr(0, stop), names)) return std::optional<std::string>(std::move(*owner));
    text.remove_prefix(std::min(stop + 1, text.size()));
  }
  // Status 1: a name that no package holds ("no path found matching pattern ..."); 2 and above:
  // dpkg-query could not answer.
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) <= 1) return std::optional<std::string>{};
  std::string why(rt::trim_unicode_space(err ? err.get() : ""));
  if (why.empty())
    why = WIFEXITED(wait_status) ? "exit status " + std::to_string(WEXITSTATUS(wait_status))
                                 : "ended by signal " + std::to_string(WTERMSIG(wait_status));
  return Error{package_query.string() + " -S failed: " + why};
}

}  // namespace halvo::platform::shell
