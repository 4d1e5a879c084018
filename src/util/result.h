// Error values and Result<T>: every fallible operation of the program returns
// one of these instead of throwing. Branch on `code()`, never on message text;
// the message is the operator-facing (Chinese) text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace telvaro {

enum class ErrCode {
  kGeneric = 0,
  kNotFound,      // a named row or object does not exist
  kInvalid,       // bad input (validation, parse)
  kConflict,      // refused because of a reference or a duplicate
  kIO,            // file system, socket, database
  kState,         // the operation does not fit the current state
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrCode code = ErrCode::kGeneric)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrCode code() const { return code_; }

  // This error behind a prefix ("数据库初始化失败: " + the cause), keeping its
  // code.
  Error Wrap(const std::string& prefix) const { return Error(prefix + message_, code_); }

 private:
  std::string message_;
  ErrCode code_ = ErrCode::kGeneric;
};

template <class T>
class Result;
template <>
class Result<void>;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  // The outcome without the value: success, or the error.
  Result<void> status() const;

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

template <class T>
Status Result<T>::status() const {
  if (ok()) return {};
  return error();
}

}  // namespace telvaro
