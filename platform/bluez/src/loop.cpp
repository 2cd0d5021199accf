/*
 * Runs a private GMainContext on a thread of its own and carries closures onto it. The destructor
 * quits through invoke so the quit runs on the loop thread, then joins before releasing the loop
 * and context.
 */
#include "loop.hpp"

namespace halvo::platform::bluez::detail {

Loop::Loop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  thread_ = std::thread([this] {
    // As thread default, sources and calls made on this thread attach to ctx_.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
}

Loop::~Loop() {
  invoke([this] { quit(); });
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void Loop::invoke(std::function<void()> f) {
  // The heap copy belongs to GLib from here: run once (G_SOURCE_REMOVE) and freed by the destroy
  // notify.
  auto* job = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      ctx_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Loop::quit() { g_main_loop_quit(loop_); }

}  // namespace halvo::platform::bluez::detail
