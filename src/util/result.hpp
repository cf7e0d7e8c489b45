/*
 * Holds either a value or a failure sentence, and callers test ok() before reading one side. The
 * implicit constructors let a function return its plain value or fail(...), and returning
 * failure() carries the sentence into a Result of another type.
 */
#pragma once
// Failures are values: every operation that can fail gives back its result or one plain
// English sentence for the user. No exception crosses a module boundary.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvenor::util {

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Index 0 is the value and 1 the failure; ok() depends on this order.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // With NDEBUG the assert is gone, and std::get throws if a failure is held.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Lets a temporary or moved Result give up its value without a copy, as parse_json_text does.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), message_(std::move(failure.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(!ok()); return message_; }
  Failure failure() const { return Failure{message_}; }

 private:
  // Starts as success, so `return {};` from a Status function reports success.
  bool failed_ = false;
  std::string message_;
};

using Status = Result<void>;

}  // namespace halvenor::util
