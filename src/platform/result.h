#pragma once

#include <optional>
#include <utility>

namespace velmoran {

// An operation's outcome: 0 for success, otherwise the system error number (errno) met.
struct Status {
  int error = 0;

  bool ok() const { return error == 0; }
  static Status Ok() { return {}; }
  static Status Error(int code) { return {code}; }
};

// A value or the system error number that kept it from being made.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  Result(Status status) : error_(status.error) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  int error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  int error_ = 0;
};

}  // namespace velmoran
