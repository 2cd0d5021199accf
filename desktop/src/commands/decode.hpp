#pragma once
// Typed command bodies behind the shell's handlers: the arguments are decoded by key, in the
// order given, before the body runs; the first one that fails answers the framework's
// argument error and the body never starts.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::desktop::commands {

using platform::shell::AppHandle;
using platform::shell::Call;
using platform::shell::Handler;
using platform::shell::Reply;
using platform::shell::Task;

// A required argument: strings only from JSON strings, booleans only from JSON booleans,
// integers only from JSON integers within the type's range (150.0, 1e2, -1 and 2^32 are
// refused for uint32_t).
template <class T>
struct Required {
  std::string_view key;
  T operator()(const Call& c) const { return c.arg<T>(key); }
};
// An optional argument: a missing key and JSON null are both absent.
template <class T>
struct Optional {
  std::string_view key;
  std::optional<T> operator()(const Call& c) const { return c.optional_arg<T>(key); }
};

// A required argument of any JSON form, read by its area's decoder; the decoder's error text
// is the argument error's detail.
template <class T>
struct Decoded {
  std::string_view key;
  rt::Result<T> (*decode)(const rt::json::Value&);
  T operator()(const Call& c) const {
    auto v = decode(c.arg<rt::json::Value>(key));
    if (!v) throw platform::shell::InvalidArgs(c.name(), key, v.error());
    return std::move(v).value();
  }
};

inline Required<std::string> text(std::string_view key) { return {key}; }
inline Required<bool> boolean(std::string_view key) { return {key}; }
inline Required<std::uint32_t> u32(std::string_view key) { return {key}; }
inline Optional<rt::json::Value> optional_json(std::string_view key) { return {key}; }
template <class T>
Decoded<T> decoded(std::string_view key, rt::Result<T> (*decode)(const rt::json::Value&)) {
  return {key, decode};
}

namespace detail {

inline AppHandle& app_of(const Call& call) {
  if (!call.app()) throw std::logic_error("command " + call.name() + " called without an application");
  return *call.app();
}

template <class Body, class... Specs>
Task<Reply> run(Body body, Call call, Specs... specs) {
  // Braced initialisation decodes left to right, in the table's order.
  std::tuple<decltype(specs(call))...> args{specs(call)...};
  AppHandle& app = app_of(call);
  Task<Reply> task = std::apply([&](auto&... a) { return body(app, std::move(a)...); }, args);
  co_return co_await std::move(task);
}

}  // namespace detail

// A handler that decodes `specs` from the call and runs `body(app, decoded...)`.
template <class Body, class... Specs>
Handler command(Body body, Specs... specs) {
  return [body, specs...](Call call) -> Task<Reply> { return detail::run(body, std::move(call), specs...); };
}

}  // namespace halvo::desktop::commands
