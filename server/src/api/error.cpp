/*
 * Turns failures into HTTP answers in two steps: a domain refusal is mapped to an ApiError
 * variant, then the variant is reduced to status, code and message and written as JSON. Internal
 * is the variant whose own text stays out of the answer: it is logged while the parts are taken,
 * and the client gets a fixed sentence.
 */
#include "api/error.h"

#include "core/json_value.h"
#include "core/json_write.h"
#include "core/text.h"

namespace quillmar::api {

namespace {

struct Parts {
  int status;
  std::string code;
  std::string message;
};

// Moves texts out of the variant, so the error is spent afterwards. std::visit needs an overload
// for each alternative, so a new variant does not compile until it has a status here.
Parts parts_of(ApiError::Variant& v, std::span<const log::Span> spans) {
  struct Visitor {
    std::span<const log::Span> spans;
    Parts operator()(ApiError::NotFound& e) { return {404, "not_found", e.noun + " not found"}; }
    Parts operator()(ApiError::BadRequest& e) { return {400, "bad_request", std::move(e.message)}; }
    Parts operator()(ApiError::SignedOut& e) { return {401, "signed_out", std::move(e.message)}; }
    Parts operator()(ApiError::Forbidden& e) { return {403, std::move(e.code), std::move(e.message)}; }
    Parts operator()(ApiError::TooMany& e) { return {429, std::move(e.code), std::move(e.message)}; }
    Parts operator()(ApiError::Internal& e) {
      // Asked first, so the cause chain is not built into a string when the event would be
      // dropped.
      if (log::enabled(log::Level::Error, log::API)) {
        log::event(log::Level::Error, log::API, e.error.to_string(), {}, spans);
      }
      return {500, "internal", "something went wrong on the server"};
    }
  };
  return std::visit(Visitor{spans}, v);
}

}  // namespace

ApiError api_error_of(Refusal refusal) {
  using Kind = Refusal::Kind;
  const Kind kind = refusal.kind();
  const auto forbidden = [&refusal](std::string_view code) { return ApiError::forbidden(code, refusal.message()); };
  switch (kind) {
    case Kind::Invalid: return ApiError::bad_request(std::move(refusal).message());
    case Kind::NotFound: return ApiError::not_found(refusal.message());
    case Kind::SignedOut: return ApiError::signed_out(std::move(refusal).message());
    case Kind::Unclaimed: return forbidden("unclaimed");
    case Kind::NoAccess: return forbidden("no_access");
    case Kind::Pending: return forbidden("pending");
    case Kind::NotAllowed: return forbidden("not_allowed");
    case Kind::WrongAccount: return forbidden("wrong_account");
    case Kind::VerifyEmail: return forbidden("verify_email");
    case Kind::NotLocal: return forbidden("not_local");
    case Kind::AlreadyClaimed: return forbidden("already_claimed");
    // Named instead of left to a default, so compilers that check enum switches can point out a
    // new kind without a mapping.
    case Kind::Failed: break;
  }
  std::optional<Error> cause = std::move(refusal).cause();
  // Without a cause, the refusal's message becomes the error that is logged.
  return ApiError::internal(cause ? std::move(*cause) : Error(refusal.message()));
}

http::Response api_error_response(ApiError error, std::span<const log::Span> spans) {
  Parts p = parts_of(error.variant(), spans);
  // Sorted by name, so "code" always comes before "error". A message built
  // from outside text may hold invalid UTF-8; it is shown with U+FFFD.
  json::Sorted body;
  body["code"] = text::to_utf8_lossy(p.code);
  body["error"] = text::to_utf8_lossy(p.message);
  auto written = json::write(body);
  // If writing fails, the client still gets the right status, with an empty object as the body.
  return http::Response::with(p.status, "application/json", written.ok() ? std::move(written).value() : "{}");
}

}  // namespace quillmar::api
