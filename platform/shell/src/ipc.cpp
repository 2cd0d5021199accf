/*
 * Routes a page's IPC calls to registered handlers. IpcHost::handle sends names that start with
 * op::PREFIX through the grants check to the operations router, and all other names through
 * check_command to the commands router. Router::dispatch runs the matched handler as a detached
 * coroutine on the given executor and turns any exception into an error reply. Copies of a
 * Responder share one State, so only the first answer reaches the sink, and if every copy is
 * dropped unanswered the State destructor sends an error.
 */
#include "halvo/platform/shell/ipc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/operations.hpp"

namespace halvo::platform::shell {

// A successful reply's text is already JSON and is returned unchanged; an error message is dumped
// as a JSON string value.
std::string Reply::json_text() const {
  if (ok_) return text_;
  return rt::json::dump(rt::json::Value(text_));
}

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    // The body was torn down before it answered (runtime stopped, handler lost the responder).
    if (!answered.exchange(true) && sink) sink(Reply::error("the call ended without an answer"));
  }
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : s_(std::make_shared<State>(std::move(sink))) {}

// exchange lets only the first answer across all copies reach the sink; later calls return false.
bool Responder::answer(Reply r) const {
  if (!s_ || s_->answered.exchange(true)) return false;
  if (s_->sink) s_->sink(r);
  return true;
}

// A responder with no state counts as already answered.
bool Responder::answered() const { return !s_ || s_->answered.load(); }

InvalidArgs::InvalidArgs(std::string_view command, std::string_view key, std::string_view detail)
    : std::runtime_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail)) {}

WindowPtr Call::window() const { return app_ ? app_->window(caller_.window) : nullptr; }

const rt::json::Value* Call::find(std::string_view key) const {
  const auto* v = std::get_if<rt::json::Value>(&payload_);
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(std::string(key));
  return it == v->end() ? nullptr : &*it;
}

// A bytes payload throws even for optional keys; a missing optional key returns a static null
// value that lives for the whole program.
const rt::json::Value& Call::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<Bytes>(payload_))
    throw InvalidArgs(name_, key,
                      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  name_, key));
  const rt::json::Value* v = find(key);
  if (!v && required) throw InvalidArgs(name_, key, fmt::format("command {} missing required key {}", name_, key));
  static const rt::json::Value null_value;
  return v ? *v : null_value;
}

void Router::add(std::string name, Handler handler) {
  // emplace reports false for a duplicate name and keeps the first handler.
  if (!handlers_.emplace(name, std::move(handler)).second)
    throw std::logic_error("handler registered twice: " + name);
}

bool Router::contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

bool Router::dispatch(Call call, Responder responder, const boost::asio::any_io_executor& ex) const {
  auto it = handlers_.find(call.name());
  if (it == handlers_.end()) return false;
  // Copied so the coroutine owns its handler apart from the map.
  Handler handler = it->second;
  boost::asio::co_spawn(
      ex,
      [handler = std::move(handler), call = std::move(call), responder = std::move(responder)]() mutable -> Task<void> {
        std::optional<Reply> reply;
        try {
          // Named first: g++ 12 mishandles temporaries inside a co_await expression.
          Task<Reply> body = handler(std::move(call));
          reply.emplace(co_await std::move(body));
        } catch (const std::exception& e) {
          reply.emplace(Reply::error(e.what()));
        } catch (...) {
          reply.emplace(Reply::error("unknown error"));
        }
        // reply is always set here, either by the body or by one of the catch blocks.
        responder.answer(std::move(*reply));
      },
      boost::asio::detached);
  return true;
}

void IpcHost::handle(Call call, Responder responder, const boost::asio::any_io_executor& ex) const {
  const std::string name = call.name();
  // rfind at position 0 is a prefix test.
  const bool operation = name.rfind(op::PREFIX, 0) == 0;
  if (Status allowed = operation ? grants_.check(name, call.caller()) : check_command(name, call.caller()); !allowed) {
    responder.answer(Reply::error(allowed.error()));
    return;
  }
  const Router& router = operation ? operations_ : commands_;
  // dispatch gets a copy of responder, so this one can still answer when no handler matches.
  if (!router.dispatch(std::move(call), responder, ex)) responder.answer(Reply::error(not_found_text(name)));
}

}  // namespace halvo::platform::shell
