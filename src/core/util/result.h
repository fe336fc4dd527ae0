/*
 * Carries the outcome of a call that can fail as a return value instead of an exception. A
 * function returns its value or an err()/errf() text, both of which convert implicitly, and the
 * caller tests ok() before it reads either side. The void form keeps only an optional error, so an
 * empty one means success. QUOR_TRY returns early with a copy of the error text, which lets an
 * error cross between Result types that hold different values.
 */
#pragma once
// Result<T>: a value or an error text meant for the user. Error texts travel
// unchanged to the pages, so they are plain strings, not error codes.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quor {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <typename... Args>
Error errf(fmt::format_string<Args...> f, Args&&... args) {
  return Error{fmt::format(f, std::forward<Args>(args)...)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  // Alternative 0 is the value and 1 the error; ok() relies on this order.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when the result holds an error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only when ok() is false: dereferencing an empty optional is undefined and does not throw.
  const std::string& error() const { return e_->message; }
  Error take_error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace quor

// Propagates an error from an expression returning Result<...>.
#define QUOR_TRY(expr)                                     \
  do {                                                     \
    auto&& quor_try_r_ = (expr);                           \
    if (!quor_try_r_.ok()) return ::quor::err(quor_try_r_.error()); \
  } while (0)
