// A value or an error text: how failures travel between modules (exceptions are kept for
// failures that must unwind a request handler).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmor {

struct Error {
  std::string message;
};

template <class T>
class Result {
 public:
  // An empty result (an error) only so that Result can travel where a default value is needed.
  Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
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

  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velmor
