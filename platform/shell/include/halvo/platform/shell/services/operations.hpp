#pragma once
// The services as framework operations that pages call through the bridge
// (window.__HALVO_SHELL__.dialog.ask({...}) and the like). The grant table judges every call
// before a handler runs; handlers take their arguments by key:
//
//   plugin:dialog.ask / .confirm   {message, title?, kind? ("info"|"warning"|"error"), okLabel?, cancelLabel?} -> bool
//   plugin:dialog.message          the same -> null
//   plugin:dialog.open             {title?, filters?: [{name, extensions: [..]}], defaultPath?} -> path or null
//   plugin:shell.open              {url} (http, https, mailto) -> null
//   plugin:opener.reveal_item_in_dir {path} -> null
//   plugin:process.exit            {code?} -> null;  plugin:process.restart {} -> null (the process is replaced)
//   plugin:autostart.enable / .disable {} -> null;  plugin:autostart.is_enabled {} -> bool
//   plugin:updater.check           {} -> null or {rid, version, currentVersion, notes, pubDate}
//   plugin:updater.download / .install / .download_and_install {rid} -> null
//
// An update is named by the rid that check answered: a page cannot make the updater fetch an
// address of its own choosing.
#include <string>

#include "halvo/platform/shell/ipc.hpp"
#include "halvo/platform/shell/services/autostart.hpp"
#include "halvo/platform/shell/services/dialogs.hpp"
#include "halvo/platform/shell/services/opener.hpp"
#include "halvo/platform/shell/services/process.hpp"
#include "halvo/platform/shell/services/updater.hpp"

namespace halvo::platform::shell {

struct ServiceSet {
  Dialogs* dialogs = nullptr;
  Opener* opener = nullptr;
  ProcessControl* process = nullptr;
  Autostart* autostart = nullptr;
  Updater* updater = nullptr;
  std::string app_name;              // the default dialog title
  std::string current_version;       // in updater.check answers
};

// Adds the operations of every service given (they must outlive `operations`). Blocking work
// (files, D-Bus, network) runs on the runtime's blocking pool.
void add_service_operations(Router& operations, const ServiceSet& services);

}  // namespace halvo::platform::shell
