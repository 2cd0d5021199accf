// What a window may load: windows of the app's own pages keep their top level on them (frames
// only from the context's frame origins), other windows never show them; links that leave are
// handed to the external-link handler.
#include "app_core.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::platform::shell::gtk {

bool is_app_url(std::string_view url) { return is_local_page(url); }

namespace {

bool is_blank(std::string_view url) { return url == "about:blank" || url == "about:srcdoc"; }

// The foreign pages the app's own pages may embed (the context's frame origins).
bool is_allowed_frame(const AppCore& app, std::string_view url) {
  return std::any_of(app.context.frame_origins.begin(), app.context.frame_origins.end(),
                     [url](const UrlPattern& p) { return p.matches(url); });
}

bool is_external_link(std::string_view url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("mailto:", 0) == 0;
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto w = window_of(data);
  if (!w) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   webkit_navigation_action_is_user_gesture(action);

  bool allowed;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    allowed = false;  // pages never open windows of their own
  } else if (w->app_pages) {
    // Top level: app pages only (checked again when the load starts); frames: the allowed
    // frame origins. Frames and the top level look alike here.
    allowed = is_app_url(uri) || is_blank(uri) || is_allowed_frame(*w->app, uri);
  } else {
    allowed = !is_app_url(uri);
  }
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (user_link && is_external_link(uri) && w->app->external_link) w->app->external_link(uri);
  else rt::log_debug(SHELL_LOG_TARGET, "navigation refused in window {}: {}", w->options.label, uri);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string current = uri ? uri : "";
  // Frames and the top level look alike to the navigation policy, so a window of app pages
  // is checked again here, where only the top level is reported.
  if (w->app_pages && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) && !is_app_url(current)) {
    rt::log_debug(SHELL_LOG_TARGET, "top-level navigation refused in window {}: {}", w->options.label, current);
    webkit_web_view_stop_loading(view);
    if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(view, w->last_app_url.c_str());
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Leaving the stopped page is the user asking for the page again.
    if (w->app_pages && w->recovery.given_up() && current != stopped_page_url()) w->recovery.restart();
    w->committed_url = current;
    if (w->app_pages && is_app_url(current)) w->last_app_url = current;
    // A new document: its listeners start afresh and answers for the old one are dropped.
    ++w->generation;
    w->listening.clear();
    w->events = std::make_unique<EventCoalescer>();
  }
}

}  // namespace halvo::platform::shell::gtk
