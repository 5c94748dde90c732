#pragma once

// Outcome of a fallible call inside the project's libraries and tools:
// nothing throws past an interface, every failure is a value carrying the
// system's reason, and that reason is the text that reaches the person.

#include <optional>
#include <string>
#include <utility>

namespace mirvo {

struct Status {
  bool ok = true;
  int error_number = 0;  // errno, or 0 where the failure has none
  std::string text;      // "cannot write PATH: No space left on device"
  // Retrying cannot help: the run's file was removed or cut under its writer.
  bool lasting = false;

  static Status success() { return {}; }
  static Status failure(int error_number, std::string text) {
    return {false, error_number, std::move(text)};
  }
  static Status lost(int error_number, std::string text) {
    return {false, error_number, std::move(text), true};
  }
  explicit operator bool() const { return ok; }
};

// A value or the Status that says why there is none; value() and the
// operators only when ok().
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status status) : status_(std::move(status)) {
    if (status_.ok) status_ = Status::failure(0, "no value");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status &status() const { return status_; }
  const std::string &error() const { return status_.text; }

  T &value() & { return *value_; }
  const T &value() const & { return *value_; }
  T &&value() && { return std::move(*value_); }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }
  T &operator*() & { return *value_; }
  const T &operator*() const & { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace mirvo
