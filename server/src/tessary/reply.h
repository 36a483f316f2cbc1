// Outcomes of account-service calls: the refusal `Refused`, the failure of a
// call that may be one (`CallError`), and the reply check.
//
// A refusal stays recognisable as itself on its way up, so the claim can
// answer the service's own message while other callers only log it. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quillmar::tessary {

// The most of a refused reply's body that is read for its message.
inline constexpr size_t REFUSED_BODY_LIMIT = 1024 * 1024;

// A reply as the HTTP client received it. `body` is what the caller asked to
// keep: the whole body of an accepted reply it reads, nothing of one it
// discards, and at most REFUSED_BODY_LIMIT bytes of a refused one.
struct HttpReply {
  uint16_t status = 0;
  std::string body;
};

// The service answered with a status outside 200 to 299.
struct Refused {
  uint16_t status = 0;
  std::string message;  // the body's string member "error", unchanged; "" without one

  // "Tessary answered 404 Not Found: {message}"; a status without a standard
  // reason shows as "599 <unknown status code>".
  std::string to_string() const;
  bool operator==(const Refused&) const = default;
};

// The message of a refused reply's body: the string member "error" of a
// body that is exactly one JSON object (the last one when repeated); "" for
// anything else, never an error.
std::string refusal_message(std::string_view body);

// The failure of a call: a refusal, or any other error (transport, time-out,
// missing credentials, a reply that does not read).
class CallError {
 public:
  CallError(Error error) : error_(std::move(error)) {}
  CallError(Refused refused) : error_(refused.to_string()), refused_(std::move(refused)) {}

  // The refusal this failure stems from, or null. Context put in front
  // keeps it.
  const Refused* refused() const { return refused_ ? &*refused_ : nullptr; }

  // The failure as an error chain (a refusal as its display text).
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }

  CallError context(std::string message) && {
    error_ = std::move(error_).context(std::move(message));
    return std::move(*this);
  }

 private:
  Error error_;
  std::optional<Refused> refused_;
};

// A value or the failure of a call; an Error or a Refused given as the
// failure becomes a CallError.
template <typename T>
using CallResult = Result<T, CallError>;

using CallStatus = CallResult<Unit>;

// Passes a reply whose status lies in 200 to 299; any other is Refused with
// the status and the body's message. Logs nothing.
CallResult<HttpReply> check_tessary_reply(HttpReply reply);

}  // namespace quillmar::tessary
