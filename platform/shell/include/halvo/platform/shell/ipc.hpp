#pragma once
// The road of a page call: a name, a payload, the caller (window label + page address as the
// engine sees them) and a responder that answers exactly once.
//
//  - Names beginning with "plugin:" are framework operations: judged by the grant table,
//    then run by the handler registered under that name.
//  - Every other name is one of the program's commands: only for local pages; exact,
//    case-sensitive match; no match answers "Command {} not found".
// Handlers are coroutines started on the runtime; the page waits, the main thread does not.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "halvo/platform/shell/permissions.hpp"
#include "halvo/platform/shell/window.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/runtime.hpp"

namespace halvo::platform::shell {

class AppHandle;
using rt::Task;

using Bytes = std::vector<std::uint8_t>;
// The arguments: a JSON value (an object for every command) or raw bytes from other callers.
using Payload = std::variant<rt::json::Value, Bytes>;

// One answer: a JSON text on success, or an error text (sent to the page as a JSON string,
// which rejects the page's promise with it).
class Reply {
 public:
  Reply() : Reply(true, "null") {}  // JSON null
  static Reply null() { return Reply(true, "null"); }
  static Reply json(const rt::json::Ordered& v) { return Reply(true, rt::json::dump(v)); }
  static Reply json(const rt::json::Value& v) { return Reply(true, rt::json::dump(v)); }
  // `text` must already be valid JSON.
  static Reply raw_json(std::string text) { return Reply(true, std::move(text)); }
  static Reply error(std::string text) { return Reply(false, std::move(text)); }

  bool ok() const { return ok_; }
  // ok: the JSON text of the value; failed: the error text.
  const std::string& text() const { return text_; }
  // The answer as JSON: the value, or the error text as a JSON string.
  std::string json_text() const;
  bool operator==(const Reply&) const = default;

 private:
  Reply(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_;
  std::string text_;
};

// Answers one call exactly once. Copies share the once-flag; answers after the first are
// dropped. When the last copy goes away unanswered, the call is answered with an error, so a
// page never waits forever on a body that was torn down.
class Responder {
 public:
  using Sink = std::function<void(const Reply&)>;
  Responder() = default;
  explicit Responder(Sink sink);
  // False when the call was already answered.
  bool answer(Reply r) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The argument error of the calling convention; its what() is the whole text
// "invalid args `{key}` for command `{command}`: {detail}".
class InvalidArgs : public std::runtime_error {
 public:
  InvalidArgs(std::string_view command, std::string_view key, std::string_view detail);
};

class Call {
 public:
  Call(std::string name, Payload payload, Caller caller, AppHandle* app = nullptr)
      : name_(std::move(name)), payload_(std::move(payload)), caller_(std::move(caller)), app_(app) {}

  const std::string& name() const { return name_; }
  const Payload& payload() const { return payload_; }
  const Caller& caller() const { return caller_; }
  AppHandle* app() const { return app_; }
  // The calling window (null when it is gone or there is no application).
  WindowPtr window() const;

  // Decodes one argument by key (strings, booleans, integers with range check, floats,
  // rt::json::Value for any JSON). Throws InvalidArgs with the calling convention's text:
  // missing key or a payload that is not an object, a value of the wrong type or out of
  // range, or a bytes payload.
  template <class T>
  T arg(std::string_view key) const {
    const rt::json::Value& v = lookup(key, /*required=*/true);
    return convert<T>(v, key);
  }
  // Missing key and JSON null both give nullopt.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    const rt::json::Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(*v, key);
  }

 private:
  const rt::json::Value& lookup(std::string_view key, bool required) const;
  const rt::json::Value* find(std::string_view key) const;
  template <class T>
  T convert(const rt::json::Value& v, std::string_view key) const {
    if constexpr (std::is_same_v<T, rt::json::Value>) {
      return v;
    } else {
      try {
        return rt::json::as<T>(v);
      } catch (const rt::json::DecodeError& e) {
        throw InvalidArgs(name_, key, e.what());
      }
    }
  }

  std::string name_;
  Payload payload_;
  Caller caller_;
  AppHandle* app_;
};

using Handler = std::function<Task<Reply>(Call)>;

// A table of handlers by exact name.
class Router {
 public:
  // Throws std::logic_error for a name that is already taken.
  void add(std::string name, Handler handler);
  bool contains(std::string_view name) const;
  // Starts the handler of `call.name()` as a task on `ex` and returns true; false when no
  // name matches (nothing is answered then). The task answers `responder` exactly once: the
  // handler's reply, an argument error's text, or the text of any other exception.
  bool dispatch(Call call, Responder responder, const boost::asio::any_io_executor& ex) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

class IpcHost {
 public:
  explicit IpcHost(GrantTable grants) : grants_(std::move(grants)) {}
  Router& commands() { return commands_; }
  Router& operations() { return operations_; }
  const GrantTable& grants() const { return grants_; }
  // Judges and routes one call; always leads to exactly one answer.
  void handle(Call call, Responder responder, const boost::asio::any_io_executor& ex) const;

 private:
  GrantTable grants_;
  Router commands_;
  Router operations_;
};

}  // namespace halvo::platform::shell
