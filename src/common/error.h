// Error: a readable message plus the chain of causes that led to it.
// Result<T, E>: either a value or an error (an Error unless named); the one
// return type of fallible code.
#pragma once

#include <cassert>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps `cause` under a new top-level message; the cause's chain is kept.
  static Error wrap(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.causes_.push_back(cause.message_);
    e.causes_.insert(e.causes_.end(), cause.causes_.begin(), cause.causes_.end());
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "message: cause: cause" — the form written after "Error: " on exit.
  std::string full_message() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  E error_;
  bool ok_ = true;
};

inline Result<void> ok_result() { return {}; }

// The what() of a caught exception; `unknown` for one that is no std::exception.
inline std::string exception_message(std::exception_ptr e, const char* unknown = "unknown") {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return unknown;
  }
}

}  // namespace tessarin
