#pragma once
// Who may call what. Every page call is judged by the engine's view of the caller: the label
// of the calling window and the address of the calling top-level page (the bridge is reachable
// from the top frame only). Nothing in the message itself grants anything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

// The application's own origin: pages served from the embedded front end.
inline constexpr std::string_view APP_SCHEME = "halvo";
inline constexpr std::string_view APP_ORIGIN = "halvo://localhost";

struct Caller {
  std::string window;  // label of the calling window
  std::string url;     // address of the calling top-level page, as the engine reports it
};

// True for a page of the application's own origin (halvo://localhost/...).
bool is_local_page(std::string_view url);

// "http://127.0.0.1:8080/*": scheme, host and port compared exactly on the parsed address,
// the path matched as a glob ('*' matches any run of characters). User information or a
// different spelling of the host never matches.
class UrlPattern {
 public:
  // Throws std::invalid_argument for a pattern that is not an absolute URL.
  explicit UrlPattern(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_glob_;
};

// Glob over plain text ('*' any run, '?' one character); used for window labels.
bool glob_match(std::string_view pattern, std::string_view text);

struct Grant {
  std::string operation;             // full name, "plugin:window.start_dragging"
  std::vector<std::string> windows;  // label globs
  bool local = false;                // granted to local pages
  std::optional<UrlPattern> remote;  // granted to remote pages matching this pattern
};

class GrantTable {
 public:
  GrantTable() = default;
  explicit GrantTable(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  // Ok when allowed, else the refusal "Command {} not allowed by ACL".
  Status check(std::string_view operation, const Caller& caller) const;
  bool allows(std::string_view operation, const Caller& caller) const { return check(operation, caller).ok(); }
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
};

// The program's own commands: only for local pages (any window); ok when allowed, else the
// refusal text.
Status check_command(std::string_view command, const Caller& caller);

std::string not_allowed_text(std::string_view operation);
std::string not_found_text(std::string_view command);

}  // namespace halvo::platform::shell
