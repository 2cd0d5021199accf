#pragma once
// The session commands: recording, recovery after a crash, the export format, the saved
// files and showing one of them in the file browser.
#include <string>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::session {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

// A recording in progress is stopped and saved first, as stop_session would.
Task<Reply> start_session(AppHandle& app);
Task<Reply> stop_session(AppHandle& app);
Task<Reply> get_session_state(AppHandle& app);
Task<Reply> list_sessions(AppHandle& app);
Task<Reply> recover_session(AppHandle& app);
Task<Reply> export_session(AppHandle& app, std::string format, std::string path);
Task<Reply> set_export_format(AppHandle& app, std::string format);
// Only files inside the sessions folder are shown.
Task<Reply> reveal_session_folder(AppHandle& app, std::string path);

}  // namespace halvo::desktop::session
