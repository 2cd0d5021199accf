/*
 * Maps the session commands onto the shared SessionManager. Each handler fetches the manager from
 * the application state, awaits one of its operations and turns the outcome into a JSON value,
 * JSON text, null or an error reply. reveal_session_folder also resolves the page's path, refuses
 * anything outside the sessions folder and runs the file browser's reveal as a blocking task.
 */
#include "session/commands.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "context/state.hpp"
#include "halvo/core/session/manager.hpp"
#include "halvo/platform/shell/services/opener.hpp"
#include "halvo/rt/names.hpp"
#include "halvo/rt/runtime.hpp"

namespace halvo::desktop::session {

namespace fs = std::filesystem;
using state::shared;
using core::SessionManager;

namespace {

Reply reveal_failure(const std::string& path, const std::string& reason) {
  return Reply::error(fmt::format("Failed to reveal {}: {}", path, reason));
}

}  // namespace

Task<Reply> start_session(AppHandle& app) {
  auto session = shared<SessionManager>(app);
  // A new start must not throw away what is being recorded.
  if (session->state().active) {
    // The stop's result is not checked, so the new start goes ahead even when saving failed.
    auto saved = co_await session->stop();
    (void)saved;  // its outcome is logged by the manager, as for stop_session
  }
  const std::string id = co_await session->start();
  co_return Reply::json(rt::json::Value(id));
}

Task<Reply> stop_session(AppHandle& app) {
  auto session = shared<SessionManager>(app);
  auto stopped = co_await session->stop();
  if (!stopped.ok()) co_return Reply::error(stopped.error());
  co_return Reply::raw_json(rt::json::text_of(stopped.value()));
}

Task<Reply> get_session_state(AppHandle& app) {
  auto session = shared<SessionManager>(app);
  co_return Reply::json(core::to_json(session->state()));
}

Task<Reply> list_sessions(AppHandle& app) {
  auto session = shared<SessionManager>(app);
  rt::json::Ordered list = rt::json::Ordered::array();
  for (const auto& file : session->list_sessions()) list.push_back(core::to_json(file));
  co_return Reply::json(list);
}

Task<Reply> recover_session(AppHandle& app) {
  auto session = shared<SessionManager>(app);
  auto summary = co_await session->recover();
  // Null tells the page there was nothing to recover.
  if (!summary) co_return Reply::null();
  co_return Reply::raw_json(rt::json::text_of(*summary));
}

Task<Reply> export_session(AppHandle& app, std::string format, std::string path) {
  auto session = shared<SessionManager>(app);
  auto written = co_await session->export_session(std::move(format), std::move(path));
  if (!written.ok()) co_return Reply::error(written.error());
  co_return Reply::null();
}

Task<Reply> set_export_format(AppHandle& app, std::string format) {
  auto session = shared<SessionManager>(app);
  auto set = co_await session->set_export_format(std::move(format));
  if (!set.ok()) co_return Reply::error(set.error());
  co_return Reply::null();
}

Task<Reply> reveal_session_folder(AppHandle& app, std::string path) {
  auto session = shared<SessionManager>(app);
  platform::shell::Opener* opener = state::service<platform::shell::Opener>(app);
  // Checked first, so without the service no path is examined.
  if (!opener) co_return reveal_failure(path, "no file browser service");
  std::error_code ec;
  // canonical resolves ".." and symbolic links and fails on a path that does not exist, so a path
  // such as sessions/../other is compared as other, which lies outside the folder.
  const fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec) co_return reveal_failure(path, ec.message());
  // The page names the file; only the program's own session files may be shown.
  std::error_code folder_ec;
  const fs::path folder = fs::canonical(session->config().sessions_dir, folder_ec);
  // Both are canonical; the folder itself is not one of its files.
  if (folder_ec || resolved == folder || !rt::is_inside(folder, resolved)) co_return reveal_failure(path, "not inside the sessions folder");
  // The file manager is asked over D-Bus, which blocks.
  auto job = [opener, resolved] { return opener->reveal(resolved); };
  Task<platform::shell::Status> reveal = rt::spawn_blocking(std::move(job));
  const platform::shell::Status shown = co_await std::move(reveal);
  // The reveal's own error text is passed on after the path.
  if (!shown.ok()) co_return reveal_failure(path, shown.error());
  co_return Reply::null();
}

}  // namespace halvo::desktop::session
