// Errors as values.
//
// An Error is a chain of messages, the outermost context first and the root
// cause last ("binding 0.0.0.0:80" caused by "Permission denied (os error 13)").
// Result<T> holds either a value or an Error; Result<T, E> a value or an E,
// for the failures that are more than an Error (a Refusal). All are plain
// values, safe to move between threads.
#pragma once

#include <cassert>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillmar {

class Error {
 public:
  // An error with one message and no cause.
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's error `errnum`, shown as "{text} (os error {n})".
  static Error os(int errnum);

  // Puts `message` in front of this error as its new outermost context.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // Outermost message first.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }

  // The chain joined by ": ", as log lines show it.
  std::string to_string() const;

  // The report of a failed start-up: "Error: {outermost}" then, when there are
  // causes, a blank line, "Caused by:" and one cause per line; ends in "\n".
  std::string report() const;

 private:
  Error() = default;
  std::vector<std::string> chain_;
};

// What an exception says: its what() for a std::exception, a fixed text
// for anything else. `failure` must not be null.
std::string exception_text(std::exception_ptr failure);

// A value or an error of type E. E is an Error unless the failure has more
// to say in its own terms: a domain Refusal, a failed call to the account
// service, the answer that turns a request down. Whatever converts to E
// (and not to T) is taken as the error, so an Error can travel up through
// QM_CHECK and QM_ASSIGN_OR_RETURN into a Result whose E is made from one.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  // Asynchronous results need a default; it holds an error until assigned.
  // Only for an E that can say so from an Error.
  // clang-format 14 breaks a requires clause apart.
  // clang-format off
  Result()
    requires std::is_constructible_v<E, Error>
      : v_(std::in_place_index<1>, E(Error("no result yet"))) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
             !std::is_convertible_v<U, T> && std::is_convertible_v<U, E>)
  Result(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}
  // clang-format on

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Adds a context message to the error, if there is one; for an E with
  // context() of its own.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  std::variant<T, E> v_;
};

// Success or an error.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace quillmar

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define QM_CHECK(expr)                                                      \
  do {                                                                      \
    auto qm_check_result_ = (expr);                                         \
    if (!qm_check_result_.ok()) return std::move(qm_check_result_).error(); \
  } while (0)

// The same inside a coroutine.
#define QM_CO_CHECK(expr)                                                      \
  do {                                                                         \
    auto qm_check_result_ = (expr);                                            \
    if (!qm_check_result_.ok()) co_return std::move(qm_check_result_).error(); \
  } while (0)

// `QM_ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));` declares (or assigns)
// the value of a Result, or returns its error from the enclosing function.
#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
#define QM_ASSIGN_OR_RETURN(lhs, expr) QM_ASSIGN_OR_RETURN_IMPL_(QM_CONCAT_(qm_assign_result_, __COUNTER__), lhs, expr)

// The same inside a coroutine.
#define QM_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) co_return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
#define QM_CO_ASSIGN_OR_RETURN(lhs, expr) \
  QM_CO_ASSIGN_OR_RETURN_IMPL_(QM_CONCAT_(qm_assign_result_, __COUNTER__), lhs, expr)
