/*
 * Registers page operations backed by optional platform services. For each non-null service in the
 * ServiceSet, a group of coroutine handlers is added to the Router; an absent service adds
 * nothing. Handlers read their arguments from the Call, run some service calls on the blocking
 * pool through blocking(), and turn a Status or Result into a Reply. Updates share one UpdateSlots
 * across steps: check hands out a numeric rid for each offer, download stores the verified update
 * under that rid, and install looks it up, so install needs an earlier download.
 */
#include "halvo/platform/shell/services/operations.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "halvo/platform/shell/operations.hpp"

namespace halvo::platform::shell {
namespace {

using rt::json::Value;

// Runs `job` on the blocking pool. The blocking pool hands back default-constructible values,
// so a Result travels in an optional. `job` is a named local of the caller: g++ 12 destroys
// temporaries with destructors inside a co_await expression wrongly, so none is made here.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F& job) {
  using R = std::invoke_result_t<F&>;
  // The pool lambda captures only this pointer, so job must stay alive until the await resumes;
  // the caller's named local does.
  F* f = &job;
  std::optional<R> r = co_await rt::spawn_blocking([f] { return std::optional<R>((*f)()); });
  co_return std::move(*r);
}

// Success answers null; a failure answers with its error text.
Reply status_reply(const Status& s) { return s.ok() ? Reply::null() : Reply::error(s.error()); }

// title defaults to the app name and kind to "info". A kind other than info, warning or error is
// refused as InvalidArgs on "kind". When no label is given, an empty one is passed on.
MessageDialog message_of(const Call& call, const std::string& app_name) {
  MessageDialog d;
  d.message = call.arg<std::string>("message");
  d.title = call.optional_arg<std::string>("title").value_or(app_name);
  std::string kind = call.optional_arg<std::string>("kind").value_or("info");
  if (kind == "warning") d.kind = DialogKind::warning;
  else if (kind == "error") d.kind = DialogKind::error;
  else if (kind != "info") throw InvalidArgs(call.name(), "kind", "unknown dialog kind '" + kind + "'");
  d.ok_label = call.optional_arg<std::string>("okLabel").value_or("");
  d.cancel_label = call.optional_arg<std::string>("cancelLabel").value_or("");
  return d;
}

OpenFileDialog open_of(const Call& call, const std::string& app_name) {
  OpenFileDialog d;
  d.title = call.optional_arg<std::string>("title").value_or(app_name);
  // Either flag set is refused, with the error attached to "multiple".
  if (call.optional_arg<bool>("multiple").value_or(false) || call.optional_arg<bool>("directory").value_or(false))
    throw InvalidArgs(call.name(), "multiple", "only one file can be chosen");
  // Each filter looks like {"name":"Images","extensions":["png","jpg"]}; a missing field, an empty
  // extension or one containing '/' refuses the call.
  if (auto filters = call.optional_arg<Value>("filters")) {
    if (!filters->is_array()) throw InvalidArgs(call.name(), "filters", "expected an array");
    for (const Value& f : *filters) {
      FileFilter ff;
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        throw InvalidArgs(call.name(), "filters", "each filter needs a name and a list of extensions");
      ff.name = f["name"].get<std::string>();
      for (const Value& e : f["extensions"]) {
        if (!e.is_string() || e.get<std::string>().empty() || e.get<std::string>().find('/') != std::string::npos)
          throw InvalidArgs(call.name(), "filters", "an extension must be a non-empty name without '/'");
        ff.extensions.push_back(e.get<std::string>());
      }
      d.filters.push_back(std::move(ff));
    }
  }
  if (auto p = call.optional_arg<std::string>("defaultPath")) d.folder = std::filesystem::path(*p);
  return d;
}

// Updates offered to pages, by the rid their check answered.
struct UpdateSlots {
  // Guards next and both maps; handlers can run concurrently with pool jobs.
  std::mutex m;
  // Rids start at 1 and grow by one per offer, so an update offered twice gets two rids.
  std::uint64_t next = 1;
  std::map<std::uint64_t, UpdateInfo> offered;
  // Held by shared_ptr so install can use an entry after the lock is released, even if a later
  // download replaces it.
  std::map<std::uint64_t, std::shared_ptr<VerifiedUpdate>> downloaded;

  // Returns a copy, so the caller works outside the lock.
  std::optional<UpdateInfo> info(std::uint64_t rid) {
    std::lock_guard l(m);
    auto it = offered.find(rid);
    if (it == offered.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace

// Handlers capture raw service pointers, so each service must outlive every handler added here.
void add_service_operations(Router& ops, const ServiceSet& s) {
  if (Dialogs* dialogs = s.dialogs) {
    std::string name = s.app_name;
    ops.add(std::string(op::DIALOG_ASK), [dialogs, name](Call call) -> Task<Reply> {
      MessageDialog d = message_of(call, name);
      bool yes = co_await dialogs->ask(d);
      co_return Reply::json(Value(yes));
    });
    ops.add(std::string(op::DIALOG_CONFIRM), [dialogs, name](Call call) -> Task<Reply> {
      MessageDialog d = message_of(call, name);
      bool yes = co_await dialogs->confirm(d);
      co_return Reply::json(Value(yes));
    });
    ops.add(std::string(op::DIALOG_MESSAGE), [dialogs, name](Call call) -> Task<Reply> {
      MessageDialog d = message_of(call, name);
      co_await dialogs->message(d);
      co_return Reply::null();
    });
    ops.add(std::string(op::DIALOG_OPEN), [dialogs, name](Call call) -> Task<Reply> {
      OpenFileDialog d = open_of(call, name);
      auto file = co_await dialogs->open_file(d);
      // No file chosen answers null; otherwise the path as text.
      co_return file ? Reply::json(Value(file->string())) : Reply::null();
    });
  }
  if (Opener* opener = s.opener) {
    ops.add(std::string(op::SHELL_OPEN), [opener](Call call) -> Task<Reply> {
      std::string url = call.arg<std::string>("url");
      // open_url is called directly in the coroutine, unlike reveal, which goes to the pool.
      Status st = opener->open_url(url);
      co_return status_reply(st);
    });
    ops.add(std::string(op::OPENER_REVEAL_ITEM_IN_DIR), [opener](Call call) -> Task<Reply> {
      std::filesystem::path path = call.arg<std::string>("path");
      auto job = [opener, path] { return opener->reveal(path); };
      Status st = co_await blocking(job);
      co_return status_reply(st);
    });
  }
  if (ProcessControl* process = s.process) {
    ops.add(std::string(op::PROCESS_EXIT), [process](Call call) -> Task<Reply> {
      // A missing exit code means 0.
      process->exit(call.optional_arg<std::int32_t>("code").value_or(0));
      co_return Reply::null();
    });
    ops.add(std::string(op::PROCESS_RESTART), [process](Call) -> Task<Reply> {
      process->restart();
      co_return Reply::null();
    });
  }
  if (Autostart* autostart = s.autostart) {
    ops.add(std::string(op::AUTOSTART_ENABLE), [autostart](Call) -> Task<Reply> {
      auto job = [autostart] { return autostart->enable(); };
      Status st = co_await blocking(job);
      co_return status_reply(st);
    });
    ops.add(std::string(op::AUTOSTART_DISABLE), [autostart](Call) -> Task<Reply> {
      auto job = [autostart] { return autostart->disable(); };
      Status st = co_await blocking(job);
      co_return status_reply(st);
    });
    ops.add(std::string(op::AUTOSTART_IS_ENABLED), [autostart](Call) -> Task<Reply> {
      auto job = [autostart] { return autostart->is_enabled(); };
      Result<bool> r = co_await blocking(job);
      // A failed query answers with its error; otherwise it answers a JSON boolean.
      co_return r.ok() ? Reply::json(Value(r.value())) : Reply::error(r.error());
    });
  }
  if (Updater* updater = s.updater) {
    // Shared by the four update handlers, so the offers live as long as any of them.
    auto slots = std::make_shared<UpdateSlots>();
    std::string current = s.current_version;
    auto rid_of = [](const Call& call) { return call.arg<std::uint64_t>("rid"); };
    auto unknown = [](std::uint64_t rid) { return Reply::error("No update with rid " + std::to_string(rid) + " was offered"); };
    ops.add(std::string(op::UPDATER_CHECK), [updater, slots, current](Call) -> Task<Reply> {
      auto job = [updater] { return updater->check(); };
      auto r = co_await blocking(job);
      if (!r.ok()) co_return Reply::error(r.error());
      // An empty result means no update and is answered with null, and no rid is issued.
      if (!r.value()) co_return Reply::null();
      const UpdateInfo& u = *r.value();
      std::uint64_t rid;
      {
        std::lock_guard l(slots->m);
        rid = slots->next++;
        slots->offered[rid] = u;
      }
      rt::json::Ordered o;
      o["rid"] = rid;
      o["version"] = u.version;
      o["currentVersion"] = current;
      // A missing notes or pubDate is written as null rather than left out.
      o["notes"] = u.notes ? rt::json::Ordered(*u.notes) : rt::json::Ordered(nullptr);
      o["pubDate"] = u.pub_date ? rt::json::Ordered(*u.pub_date) : rt::json::Ordered(nullptr);
      co_return Reply::json(o);
    });
    ops.add(std::string(op::UPDATER_DOWNLOAD), [updater, slots, rid_of, unknown](Call call) -> Task<Reply> {
      std::uint64_t rid = rid_of(call);
      auto info = slots->info(rid);
      if (!info) co_return unknown(rid);
      auto job = [updater, info] { return updater->download(*info); };
      auto r = co_await blocking(job);
      if (!r.ok()) co_return Reply::error(r.error());
      // The lock is taken only after the download finishes, so the slow work runs unlocked;
      // downloading the same rid again replaces the earlier update.
      std::lock_guard l(slots->m);
      slots->downloaded[rid] = std::make_shared<VerifiedUpdate>(std::move(r).value());
      co_return Reply::null();
    });
    ops.add(std::string(op::UPDATER_INSTALL), [updater, slots, rid_of](Call call) -> Task<Reply> {
      std::uint64_t rid = rid_of(call);
      std::shared_ptr<VerifiedUpdate> v;
      {
        std::lock_guard l(slots->m);
        // The shared_ptr is copied under the lock and installed outside it.
        if (auto it = slots->downloaded.find(rid); it != slots->downloaded.end()) v = it->second;
      }
      // A rid that was never offered gets this same message.
      if (!v) co_return Reply::error("The update with rid " + std::to_string(rid) + " was not downloaded");
      auto job = [updater, v] { return updater->install(*v); };
      Status st = co_await blocking(job);
      co_return status_reply(st);
    });
    ops.add(std::string(op::UPDATER_DOWNLOAD_AND_INSTALL), [updater, slots, rid_of, unknown](Call call) -> Task<Reply> {
      std::uint64_t rid = rid_of(call);
      auto info = slots->info(rid);
      if (!info) co_return unknown(rid);
      // Uses the offered info directly and never touches the downloaded map.
      auto job = [updater, info] { return updater->download_and_install(*info); };
      Status st = co_await blocking(job);
      co_return status_reply(st);
    });
  }
}

}  // namespace halvo::platform::shell
