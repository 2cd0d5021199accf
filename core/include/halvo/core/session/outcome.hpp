#pragma once
// A value or a human-readable error text, as the session operations hand them to the interface.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvo::core {

template <class T>
class [[nodiscard]] Outcome {
 public:
  // Coroutine results must be default-constructible.
  Outcome()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  static Outcome failure(std::string error) { return Outcome(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class A>
  Outcome(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};

// Success, or the error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status success() { return Status(); }
  static Status failure(std::string error) {
    Status s;
    s.error_ = std::move(error);
    return s;
  }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace halvo::core
