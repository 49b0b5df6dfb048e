// Errors as values. An `Error` is a lower-case text without a final full stop; a caller that adds context
// wraps the cause behind a short phrase ("run transport error: <cause>"). `Result<T>` holds a value or an
// error; `Status` (= `Result<void>`) holds nothing or an error. Nothing here throws across a call boundary.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace veyra {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Error::format("read file {:?} error", path) and friends: the fmt-formatted text.
  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // "<phrase>: <cause>".
  static Error wrap(std::string_view phrase, const Error& cause) {
    std::string text;
    text.reserve(phrase.size() + 2 + cause.message_.size());
    text.append(phrase).append(": ").append(cause.message_);
    return Error(std::move(text));
  }

  const std::string& message() const noexcept { return message_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace veyra
