// The rule of which addresses are handed to the system's handler; the twin and the real
// opener refuse the same ones. GLib's URI parser, which needs no display.
#include "halvo/platform/shell/services/opener.hpp"

#include <glib.h>

#include <algorithm>

#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {

std::string refusal_of_url(std::string_view url) {
  std::size_t colon = url.find(':');
  const std::string scheme = rt::ascii_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::string quoted = "'" + std::string(url) + "'";
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return "Refused to open " + quoted + ": only http, https and mailto addresses are opened";
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return "Refused to open " + quoted + ": the address holds spaces or control characters";
  std::string text(url);
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return "Refused to open " + quoted + ": it is not a valid address";
  if (scheme != "mailto") {
    GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    bool host = u && g_uri_get_host(u) && *g_uri_get_host(u);
    if (u) g_uri_unref(u);
    if (!host) return "Refused to open " + quoted + ": the address names no host";
  }
  return "";
}

}  // namespace halvo::platform::shell
