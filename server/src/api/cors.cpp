/*
 * Decides which CORS headers an answer carries. The configured origins are filtered once into a
 * list, and requests then only search that list. A preflight runs through the same finishing step
 * as other answers, so the origin rule is written in one place.
 */
#include "api/cors.h"

#include <algorithm>

namespace quillmar::api {

const char* const CORS_VARY = "origin, access-control-request-method, access-control-request-headers";

namespace {

bool valid_header_value(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test; the cast
    // lets them pass.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

std::vector<std::string> usable(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& o : configured) {
    if (valid_header_value(o)) out.push_back(o);
  }
  return out;
}

}  // namespace

Status check_web_origins(const std::vector<std::string>& configured) {
  for (const auto& o : usable(configured)) {
    if (o == "*") return Error("QUILLMAR_WEB_ORIGINS can't contain \"*\"; list the exact origins");
  }
  return ok_status();
}

Result<Cors> Cors::from_origins(const std::vector<std::string>& configured) {
  QM_CHECK(check_web_origins(configured));
  Cors cors;
  cors.allowed_ = usable(configured);
  return cors;
}

http::Response Cors::preflight(const http::Request& request) const {
  http::Response response(200);
  // Already adds `vary`, so running finish again on this answer would append it twice.
  finish(request, response);
  response.headers.set("access-control-allow-methods", "*");
  // A bare "*" does not cover `authorization`, so the headers the browser
  // asks for are named back to it.
  const std::string* asked = request.headers.get("access-control-request-headers");
  response.headers.set("access-control-allow-headers", asked != nullptr ? *asked : "*");
  return response;
}

void Cors::finish(const http::Request& request, http::Response& response) const {
  if (const std::string* origin = request.headers.get("origin")) {
    if (std::find(allowed_.begin(), allowed_.end(), *origin) != allowed_.end()) {
      response.headers.set("access-control-allow-origin", *origin);
    }
  }
  // Added even when no origin matched, because the answer still depends on that header and a cache
  // must not reuse it for another origin.
  response.headers.add("vary", CORS_VARY);
}

}  // namespace quillmar::api
