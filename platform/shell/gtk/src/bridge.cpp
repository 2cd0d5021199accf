// Page calls through the bridge's one message handler in the isolated world, and events to
// the pages that listen, one delivery in flight per page.
#include <fmt/format.h>

#include "app_core.hpp"
#include "bridge_scripts.hpp"
#include "halvo/platform/shell/page_message.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::platform::shell::gtk {

namespace {

struct DeliveryCtx {
  std::weak_ptr<WindowCore> window;
  std::uint64_t generation;
};

void deliver_next(const std::shared_ptr<WindowCore>& w);

void on_delivered(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<DeliveryCtx> ctx(static_cast<DeliveryCtx*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v) g_object_unref(v);
  if (err) {
    rt::log_debug(SHELL_LOG_TARGET, "event delivery failed: {}", err->message);
    g_error_free(err);
  }
  auto w = ctx->window.lock();
  if (!w || w->destroyed || w->generation != ctx->generation) return;
  w->events->done();
  deliver_next(w);
}

void deliver_next(const std::shared_ptr<WindowCore>& w) {
  auto d = w->events->next();
  if (!d) return;
  call_page_function(w->view, "return window.__halvoDeliver(event, payload);",
                     {{"event", d->event.c_str()}, {"payload", d->payload_json.c_str()}}, on_delivered,
                     new DeliveryCtx{w, w->generation});
}

}  // namespace

void call_page_function(WebKitWebView* view, const char* body, std::initializer_list<std::pair<const char*, const char*>> args,
                        GAsyncReadyCallback done, gpointer data) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, value] : args) g_variant_dict_insert(&dict, name, "s", value);
  GVariant* variant = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(view, body, -1, variant, BRIDGE_WORLD, nullptr, nullptr, done, data);
  g_variant_unref(variant);
}

void push_event(const std::shared_ptr<WindowCore>& w, const std::string& event, const std::string& payload) {
  auto it = w->listening.find(event);
  if (it == w->listening.end() || it->second <= 0) return;
  if (w->events->push(event, payload)) deliver_next(w);
}

void emit_resized(WindowCore& w, int width, int height) {
  int s = scale_of(w);
  auto payload = fmt::format(R"({{"width":{},"height":{}}})", width * s, height * s);
  for (auto& p : w.app->windows)
    if (p.get() == &w) push_event(p, RESIZED_EVENT, payload);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<WindowCore>*>(data);
  auto w = weak->lock();
  if (!w || w->destroyed) return FALSE;
  AppCore& app = *w->app;

  PageMessage msg;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    msg = decode_page_message(raw ? raw : "");
    g_free(raw);
  } else {
    msg.refusal = "unreadable page call: the message is not a text";
  }
  if (msg.refusal) {
    // Answered at once, under its id when it could be read, so no caller waits for it.
    rt::log_warn(SHELL_LOG_TARGET, "{}", *msg.refusal);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), page_reply_text(msg.id, Reply::error(*msg.refusal)).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  std::string name = std::move(msg.name);
  Payload payload = std::move(msg.payload);

  // The caller is what the engine says: this view's window and the address of the document it
  // last committed. Not the view's current address: that already names a load in progress
  // while the old document can still post.
  Caller caller{w->options.label, w->committed_url};

  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<WindowCore> target = w;
  std::uint64_t generation = w->generation;
  AppCore* appp = &app;
  auto sink = [appp, target, generation, reply, js, id = msg.id](const Reply& r) {
    std::string answer = page_reply_text(id, r);
    appp->queue.post([target, generation, reply, js, answer = std::move(answer)](bool run) {
      // Delivered only to the page that asked; a page that is gone gets nothing.
      auto w = target.lock();
      if (run && w && !w->destroyed && w->generation == generation) {
        JSCValue* v = jsc_value_new_string(js, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      if (run) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      }
      // When the loop has ended the reply is left to the process exit: WebKit objects must
      // not be touched off the main thread.
    });
  };
  app.owner->ipc().handle(Call(std::move(name), std::move(payload), std::move(caller), app.owner), Responder(sink),
                          app.runtime->executor());
  return TRUE;
}

}  // namespace halvo::platform::shell::gtk
