/*
 * Runs the desktop process from start to finish. It starts the runtime, removes temporaries left
 * by interrupted writes, creates the managers and builds the shell on a large-stack thread, then
 * checks whether another instance already runs. A forwarded second launch returns that instance's
 * status at once. Otherwise it attaches the desktop services, the shared state, the commands, the
 * window and link handlers, the setup step, the exit telemetry hook and a signal watcher, and then
 * runs the loop. Afterwards it waits a bounded time for the exit flush, tears down the signals,
 * the tray and the runtime, and relaunches if asked.
 */
#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/setup.hpp"
#include "app/windows.hpp"
#include "commands/table.hpp"
#include "context/app_context.hpp"
#include "context/services.hpp"
#include "context/ui_assets.hpp"
#include "halvo/platform/bluez/central.hpp"
#include "halvo/platform/http/telemetry_transport.hpp"
#include "halvo/platform/shell/app.hpp"
#include "halvo/platform/shell/services/desktop_services.hpp"
#include "halvo/platform/shell/services/single_instance.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/sockets.hpp"
#include "overlay/window.hpp"
#include "tray/tray.hpp"

namespace halvo::desktop {

namespace shell = platform::shell;

namespace {

constexpr std::string_view RUN_LOG_TARGET = "halvolab_lib";

// The application context is built on a thread of its own with an 8 MiB stack.
std::optional<shell::AppContext> build_context_on_big_stack() {
  // The worker writes these fields and the caller reads them only after pthread_join, so no lock
  // is needed.
  struct Job {
    std::optional<shell::AppContext> context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8'388'608 bytes is 8 × 1024 × 1024, the 8 MiB in the message below.
  pthread_attr_setstacksize(&attr, 8'388'608);
  pthread_t thread;
  // The unary plus turns the captureless lambda into the plain function pointer that
  // pthread_create expects.
  auto body = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      // The exception is caught on the worker because one escaping a thread's start routine ends
      // the process without the message printed here.
      j->context = build_app_context(embedded_ui_assets());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
      j->failed = true;
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    // Exit code 1 means the thread could not be started; 101 means the build threw.
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
  // This is reached only after a successful build, so the optional holds a value, and run
  // dereferences it without a check.
  return std::move(job.context);
}

// A crash between an atomic write's temporary file and its rename leaves the temporary behind;
// they go before anything writes again. Links are not followed.
void remove_left_over_temporaries() {
  const auto base = rt::app_data_dir();
  std::error_code ec;
  // A missing data directory, or a path that is not a directory, means there is nothing to clean.
  if (!base || !std::filesystem::is_directory(*base, ec)) return;
  (void)rt::remove_stale_temporaries(*base);
  // Any iteration error stops the walk quietly; directories that cannot be read are skipped rather
  // than ending it.
  std::filesystem::recursive_directory_iterator it(*base, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so the symlink test keeps a linked directory's target from being
    // cleaned; an error on either test counts as false.
    if (it->is_directory(e2) && !it->is_symlink(e2)) (void)rt::remove_stale_temporaries(it->path());
  }
}

std::vector<std::string> launch_args(int argc, char** argv) {
  std::vector<std::string> out;
  // argv[0] is kept as well, so the list is the full command line passed to the single-instance
  // service.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

// SIGTERM, SIGINT and SIGHUP (sign-out, shut-down, a closed terminal) end the application the
// way a quit does, after writing an active recording to its recovery file.
rt::Task<void> on_signals(boost::asio::signal_set& signals, shell::AppHandle& app,
                          std::shared_ptr<core::SessionManager> session) {
  boost::system::error_code ec;
  // redirect_error turns a cancellation, which comes from signals.cancel after the loop, into an
  // error code, so the task ends without quitting instead of throwing.
  const int signal = co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  rt::log_info(RUN_LOG_TARGET, "Signal {} received \u2014 exiting", signal);
  (void)co_await session->flush_for_recovery();
  app.exit(0);
}

}  // namespace

int run(int argc, char** argv) {
  shell::prepare_web_engine_environment();
  // The overlay server holds a descriptor per page and per connection; the soft default is low.
  rt::raise_descriptor_limit();
  // The log filter comes from HALVO_LOG, read by the runtime's logging at its first use.
  rt::Runtime runtime;
  runtime.start();
  remove_left_over_temporaries();

  const std::string version(APP_VERSION);
  auto telemetry =
      telemetry::Telemetry::create(telemetry::standard_config(version), platform::http::make_telemetry_transport());
  Managers managers = create_managers(platform::bluez::make_bluez_central(), core::SessionConfig::from_environment(),
                                      std::move(telemetry));
  // A monotonic start time, so the uptime reported at exit is not affected by clock changes.
  const rt::Instant started = rt::mono_now();

  auto context = build_context_on_big_stack();
  const shell::AppOptions options = shell::parse_app_args(argc, argv);
  shell::App app(std::move(*context), runtime, options);
  shell::AppHandle& handle = app;

  std::error_code cwd_ec;
  const auto cwd = std::filesystem::current_path(cwd_ec);
  auto instance = shell::SingleInstance::start(
      reinterpret_cast<GApplication*>(app.gtk_application()), launch_args(argc, argv), cwd.string(),
      [&handle](const shell::SecondLaunch&) { on_second_instance(handle); },
      [&handle](std::function<void(bool)> job) { handle.post_main(std::move(job)); });
  // Losing single-instance support is only logged; the application still runs on its own.
  if (!instance.ok()) {
    rt::log_warn(RUN_LOG_TARGET, "Single instance unavailable: {}", instance.error());
  } else if (instance.value()->role() == shell::SingleInstance::Role::forwarded) {
    const int status = instance.value()->exit_status();
    runtime.stop();
    return status;
  }

  auto made = shell::make_desktop_services(
      app, [&handle](const shell::ShortcutEvent& e) { overlay::on_drag_shortcut(handle, e.state == shell::ShortcutState::pressed); });
  if (!made.ok()) {
    std::fprintf(stderr, "error while building Halvo: %s\n", made.error().c_str());
    runtime.stop();
    return 1;
  }
  // The services are owned here for the whole function; the raw pointers registered below stay
  // valid until after app.run returns.
  std::unique_ptr<shell::DesktopServices> services = std::move(made).value();

  manage_state(app.state(), managers);
  manage_services(app.state(), Services{services->shortcuts.get(), services->autostart.get(), services->opener.get()});
  app.state().manage(tray::TrayPresence{});

  register_commands(app.ipc().commands());
  app.on_window_event([&handle](const shell::WindowPtr& w, shell::WindowEvent& e) { on_window_event(handle, w, e); });
  shell::Opener* opener = services->opener.get();
  app.on_external_link([opener](const std::string& url) { (void)opener->open_url(url); });

  // Filled by setup_app through tray_slot and reset after the loop, before the runtime stops.
  std::unique_ptr<shell::Tray> tray;
  SetupOptions setup;
  setup.version = version;
  setup.create_overlay_window = [](shell::AppHandle& a) { return overlay::create_overlay_window(a); };
  setup.build_tray = services->build_tray;
  setup.tray_slot = &tray;
  // The setup lambda holds setup and runtime by reference; both live in this frame until app.run
  // returns.
  app.on_setup([&runtime, &setup](shell::App& a) -> shell::Status {
    if (auto s = setup_app(a, runtime, setup); !s) return shell::Error{s.error()};
    return {};
  });

  // At the end of the loop: the usage event of this run and its flush, within its own bound.
  std::promise<void> exit_done;
  auto exit_future = exit_done.get_future();
  bool exit_started = false;
  // The exit hook may be called more than once; the flag makes sure only one telemetry task starts
  // and the promise is set only once.
  app.on_exit([&](int) {
    if (exit_started) return;
    exit_started = true;
    // The uptime is measured when exit starts; the promise is passed by reference and stays alive
    // because run waits on its future before returning.
    runtime.spawn([](std::shared_ptr<telemetry::Telemetry> t, rt::Duration uptime,
                     std::promise<void>& done) -> rt::Task<void> {
      co_await exit_task(std::move(t), uptime);
      done.set_value();
    }(managers.telemetry, rt::mono_now() - started, exit_done));
  });

  boost::asio::signal_set signals(runtime.io(), SIGTERM, SIGINT, SIGHUP);
  runtime.spawn(on_signals(signals, handle, managers.session));

  const int status = app.run();

  // The exit flush ends by itself within 2 s; the margin only guards against a stuck runtime.
  if (exit_started) (void)exit_future.wait_for(std::chrono::seconds(3));
  boost::system::error_code ignored;
  // Cancelling completes on_signals with an error code, so it ends without calling exit while the
  // runtime shuts down.
  signals.cancel(ignored);
  // The tray is destroyed before the runtime stops.
  tray.reset();
  runtime.stop();
  if (services->relaunch.requested()) {
    // Any text returned by exec_now is reported as the reason the restart failed, and the loop's
    // status is still returned.
    const std::string why = services->relaunch.exec_now();
    std::fprintf(stderr, "restart failed: %s\n", why.c_str());
  }
  return status;
}

}  // namespace halvo::desktop
