// Error values and results: functions return a value or an error, never throw across a module.
//
// An Error has a one-line text (lower case, no final period), an optional cause (the error it
// wraps, so "context: cause" keeps the cause reachable) and an optional typed payload, found
// either on the error itself (`Payload<P>()`) or anywhere along the chain of causes (`As<P>()`).
// Errors are immutable values; copies share their causes and payloads. Thread-compatible.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

// Aborts on a broken internal invariant. Never for input from a peer, a user or a file.
#define VT_CHECK(cond)                                                                    \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      (void)std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace vantor {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error with its own complete text that wraps `cause` (the "%s: %w" of callers).
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error that carries `payload`, a typed record that callers can look for.
  template <class P>
  static Error WithPayload(P payload, std::string text) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    e.type_ = &typeid(P);
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // "context: <text>", with this error as the cause.
  Error Wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + text_, *this);
  }

  // The payload of this error itself, when it is a P.
  template <class P>
  const P* Payload() const {
    if (type_ != nullptr && *type_ == typeid(P)) return static_cast<const P*>(payload_.get());
    return nullptr;
  }

  // The payload of this error or of the first error along its causes that is a P ("is, or wraps").
  template <class P>
  const P* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const P* p = e->Payload<P>()) return p;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> payload_;
  const std::type_info* type_ = nullptr;
};

// A value of T or an Error. Result<> (T = void) is success or an Error.
template <class T = void>
class [[nodiscard]] Result {
 public:
  // NOLINTBEGIN(google-explicit-constructor): a function returns its value or an Error as is
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // NOLINTEND(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::move(std::get<0>(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    VT_CHECK(!ok());
    return std::get<1>(v_);
  }

 private:
  void check() const { VT_CHECK(ok()); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor): as above

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    VT_CHECK(!ok());
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

inline Result<> Ok() { return {}; }

// The error of a failed system call: errno and the operation, for `IsNotExist` and friends.
struct SysError {
  int code = 0;
};

// Builds "<op> <path>: <description of errnum>" (for example "open /x: no such file or
// directory"), carrying SysError{errnum}.
Error SysErr(std::string_view op, std::string_view path, int errnum);
// The platform's description of errnum, starting in lower case.
std::string ErrnoText(int errnum);
// True when err is, or wraps, a system error for a missing file.
bool IsNotExist(const Error& err);

}  // namespace vantor
