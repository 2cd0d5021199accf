/*
 * Splits URLs into a lower-cased scheme and host, a port and a path-plus-query rest, and uses them
 * to decide whether a caller may run an operation. Pages on APP_SCHEME at localhost, with no port
 * and no userinfo, are local. Other pages must match a UrlPattern, whose scheme, host and port
 * compare exactly and whose rest is a glob. GrantTable::check allows an operation when a grant for
 * it matches the caller's window by glob, and either its local flag or its remote pattern fits the
 * caller's URL. check_command allows local pages only.
 */
#include "halvo/platform/shell/permissions.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {
namespace {

struct UrlParts {
  std::string scheme, host, port, rest;  // rest: encoded path plus "?query" when present
  bool has_userinfo = false;
};

std::optional<UrlParts> split_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  UrlParts p;
  p.scheme = rt::ascii_lower(u.scheme());
  p.host = rt::ascii_lower(u.encoded_host());
  p.port = std::string(u.port());
  p.has_userinfo = u.has_userinfo();
  p.rest = std::string(u.encoded_path());
  if (p.rest.empty()) p.rest = "/";
  if (u.has_query()) p.rest += "?" + std::string(u.encoded_query());
  return p;
}

}  // namespace

// '*' matches any run, including an empty one, and '?' matches one character. After a mismatch the
// last star takes one more character: "a*c" against "abbc" retries from "b" and then from "bc"
// until the final 'c' lines up.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_local_page(std::string_view url) {
  auto p = split_url(url);
  return p && p->scheme == APP_SCHEME && p->host == "localhost" && p->port.empty() && !p->has_userinfo;
}

UrlPattern::UrlPattern(std::string_view pattern) : text_(pattern) {
  auto p = split_url(pattern);
  if (!p || p->host.empty() || p->has_userinfo)
    throw std::invalid_argument("not an absolute URL pattern: " + std::string(pattern));
  scheme_ = p->scheme;
  host_ = p->host;
  port_ = p->port;
  path_glob_ = p->rest;
}

bool UrlPattern::matches(std::string_view url) const {
  auto p = split_url(url);
  if (!p || p->has_userinfo) return false;
  return p->scheme == scheme_ && p->host == host_ && p->port == port_ && glob_match(path_glob_, p->rest);
}

std::string not_allowed_text(std::string_view operation) {
  return fmt::format("Command {} not allowed by ACL", operation);
}
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

Status GrantTable::check(std::string_view operation, const Caller& caller) const {
  const bool local = is_local_page(caller.url);
  for (const Grant& g : grants_) {
    if (g.operation != operation) continue;
    bool window_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, caller.window); });
    if (!window_ok) continue;
    // Userinfo in a pattern is refused by the constructor, and matches() refuses it in a URL.
    if (local ? g.local : (g.remote && g.remote->matches(caller.url))) return {};
  }
  return Error{not_allowed_text(operation)};
}

Status check_command(std::string_view command, const Caller& caller) {
  if (is_local_page(caller.url)) return {};
  return Error{not_allowed_text(command)};
}

}  // namespace halvo::platform::shell
