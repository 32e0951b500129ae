// Error and Result<T>: failures as values.
//
// An Error carries the text the user sees, built where the failure happened
// and passed up unchanged; a kind, set there too, so that callers tell
// failures apart without reading the text; and the system error code when
// one caused it (0 otherwise), kept for the record, never for deciding.
// Result<T> holds either a T or an Error, modelled on std::expected so that a
// later move to it is a rename. Status is Result<void>.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What kind of failure an Error is. Kinds are few on purpose: add one only
// when some caller must act on it.
enum class ErrorKind {
  kOther,      // none of the below
  kNotFound,   // a path, or a folder on the way to it, does not exist
  kIo,         // the system refused or failed an operation on a file
  kFormat,     // data breaks the rules of its format
  kTruncated,  // data ends before its format says it does
};

class Error {
 public:
  // An error of kind kOther.
  explicit Error(std::string message)
      : Error(ErrorKind::kOther, std::move(message)) {}
  Error(ErrorKind kind, std::string message, int systemCode = 0)
      : message_(std::move(message)), kind_(kind), systemCode_(systemCode) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The operating system's error code behind this failure, 0 when none.
  int systemCode() const { return systemCode_; }

 private:
  std::string message_;
  ErrorKind kind_;
  int systemCode_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return assertValue(), std::get<0>(v_); }
  const T& value() const& { return assertValue(), std::get<0>(v_); }
  T&& value() && { return assertValue(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }

 private:
  void assertValue() const { assert(has_value()); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  const Error& error() const {
    assert(!has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace base
