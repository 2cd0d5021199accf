#pragma once
// The whole life of the process: the managers, the platform services, the shell and its event
// loop, and an orderly end (a quit from the tray, a window closed under "quit", or SIGTERM,
// SIGINT, SIGHUP) with the telemetry exit flush and every runtime thread joined.
namespace halvo::desktop {

int run(int argc, char** argv);

}  // namespace halvo::desktop
