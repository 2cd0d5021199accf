#pragma once
// The value of a shell operation or its error text. Error texts are meant for people: they are
// passed on unchanged into the messages that callers build around them.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace halvo::platform::shell {

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : error_(std::move(e.text)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return checked(); }
  T& value() & { return checked(); }
  T&& value() && { return std::move(checked()); }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }
  // Empty when ok.
  const std::string& error() const { return error_; }

 private:
  T& checked() const {
    if (!value_) throw std::logic_error("Result has no value: " + error_);
    return const_cast<T&>(*value_);
  }
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace halvo::platform::shell
