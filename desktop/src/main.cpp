// The Halvo application. For now: the runtime, the shell and the main window with the
// embedded front end; the managers, commands and services are wired in here later.
#include "context/app_context.hpp"
#include "context/ui_assets.hpp"
#include "halvo/platform/shell/app.hpp"
#include "halvo/rt/rt.hpp"

namespace shell = halvo::platform::shell;

int main(int argc, char** argv) {
  halvo::rt::Runtime runtime;
  runtime.start();
  int status = 0;
  {
    shell::App app(halvo::desktop::build_app_context(halvo::desktop::embedded_ui_assets()), runtime,
                   shell::parse_app_args(argc, argv));
    app.on_setup([](shell::App& a) -> shell::Status {
      auto main = a.window("main");
      if (!main) return shell::Error{"the main window is missing"};
      (void)main->show();
      return {};
    });
    status = app.run();
  }
  runtime.stop();
  return status;
}
