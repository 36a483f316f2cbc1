// The error every API handler answers with when it does not succeed.
//
// `ApiError` is a closed set of six variants; `api_error_response` turns one
// into the answer all clients understand: a status and the JSON object
// {"code":...,"error":...}. An `Internal` error's cause chain goes to the log
// at ERROR (target quillmar_server::api) and never to the client.
//
// Plain values that own their texts; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/log.h"
#include "core/refusal.h"
#include "http/message.h"

namespace quillmar::api {

class ApiError {
 public:
  // 404 "not_found", "{noun} not found".
  struct NotFound {
    std::string noun;
  };
  // 400 "bad_request" with the message.
  struct BadRequest {
    std::string message;
  };
  // 401 "signed_out" with the message.
  struct SignedOut {
    std::string message;
  };
  // 403 with the code and message given.
  struct Forbidden {
    std::string code;
    std::string message;
  };
  // 429 with the code and message given: the person holds too much at once.
  struct TooMany {
    std::string code;
    std::string message;
  };
  // 500 "internal", "something went wrong on the server"; the cause is logged.
  struct Internal {
    Error error;
  };
  using Variant = std::variant<NotFound, BadRequest, SignedOut, Forbidden, TooMany, Internal>;

  ApiError(NotFound v) : v_(std::move(v)) {}
  ApiError(BadRequest v) : v_(std::move(v)) {}
  ApiError(SignedOut v) : v_(std::move(v)) {}
  ApiError(Forbidden v) : v_(std::move(v)) {}
  ApiError(TooMany v) : v_(std::move(v)) {}
  ApiError(Internal v) : v_(std::move(v)) {}

  static ApiError not_found(std::string_view noun) { return NotFound{std::string(noun)}; }
  static ApiError bad_request(std::string message) { return BadRequest{std::move(message)}; }
  static ApiError signed_out(std::string message) { return SignedOut{std::move(message)}; }
  static ApiError forbidden(std::string_view code, std::string_view message) {
    return Forbidden{std::string(code), std::string(message)};
  }
  static ApiError too_many(std::string_view code, std::string_view message) {
    return TooMany{std::string(code), std::string(message)};
  }
  static ApiError internal(Error error) { return Internal{std::move(error)}; }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

 private:
  Variant v_;
};

// The one place a domain refusal gets its status and wire code: Invalid 400
// "bad_request", NotFound 404, SignedOut 401, Failed 500 "internal", and 403
// for the rest, each with its own code ("unclaimed", "no_access", "pending",
// "not_allowed", "wrong_account", "verify_email", "not_local",
// "already_claimed"). The message is the refusal's own.
ApiError api_error_of(Refusal refusal);

// The error answer: status, "content-type: application/json" and the body
// with `code` before `error`, compact. An Internal error is logged first, as
// its chain joined by ": ", inside `spans` (the request's trace span when it
// is enabled).
http::Response api_error_response(ApiError error, std::span<const log::Span> spans = {});

}  // namespace quillmar::api
