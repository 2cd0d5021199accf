/*
 * Builds the GTK shell's desktop services. It first reads how to relaunch the current process,
 * then makes shortcuts, an autostart entry, an opener, dialogs, process control and a signed
 * updater from the app's context. Shortcuts and dialogs reach the main thread through a poster
 * that forwards jobs to the app's post_main. The services are then registered as IPC operations
 * through raw pointers into the returned object, which owns them.
 */
#include "halvo/platform/shell/services/desktop_services.hpp"

#include "halvo/platform/shell/app.hpp"
#include "halvo/platform/shell/os/autostart.hpp"
#include "halvo/platform/shell/os/updater.hpp"
#include "halvo/platform/shell/services/operations.hpp"

namespace halvo::platform::shell {

Result<std::unique_ptr<DesktopServices>> make_desktop_services(App& app, ShortcutHandler on_shortcut) {
  auto relaunch = Relaunch::current();
  // Nothing else can be built without the program's own path and arguments, so that error is
  // passed through unchanged.
  if (!relaunch) return Error{relaunch.error()};
  auto s = std::make_unique<DesktopServices>(std::move(relaunch).value());
  const AppContext& ctx = app.context();
  AppHandle* handle = &app;
  // Shared by shortcuts and dialogs. post_main hands each job a bool that says whether it may run.
  MainThreadPoster post = [handle](std::function<void(bool)> job) { handle->post_main(std::move(job)); };

  s->shortcuts = make_x11_shortcuts(std::move(on_shortcut), post);
  s->autostart = std::make_unique<XdgAutostart>(
      AutostartEntry{ctx.identity.identifier, ctx.identity.product_name, s->relaunch.executable(), {}, ctx.identity.identifier});
  s->opener = make_system_opener();
  App* gtk_app = &app;
  // The parent window is looked up each time a dialog opens, not now.
  s->dialogs = make_gtk_dialogs(post, [gtk_app, parent = ctx.main_window] { return gtk_app->gtk_window(parent); });
  s->process = std::make_unique<AppProcess>(app, s->relaunch);

  UpdaterConfig uc;
  // Only the first configured endpoint is used; with none, the config keeps its default endpoint.
  if (!ctx.updater.endpoints.empty()) uc.endpoint = ctx.updater.endpoints.front();
  uc.public_key = ctx.updater.pubkey;
  uc.current_version = ctx.identity.version;
  uc.product_name = ctx.identity.product_name;
  uc.executable = s->relaunch.executable();
  s->updater = std::make_unique<SignedUpdater>(std::move(uc));

  ServiceSet set;
  set.dialogs = s->dialogs.get();
  set.opener = s->opener.get();
  set.process = s->process.get();
  set.autostart = s->autostart.get();
  set.updater = s->updater.get();
  set.app_name = ctx.identity.product_name;
  set.current_version = ctx.identity.version;
  // `set` holds non-owning pointers into `s`.
  add_service_operations(app.ipc().operations(), set);
  return s;
}

}  // namespace halvo::platform::shell
