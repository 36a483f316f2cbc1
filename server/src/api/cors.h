// The CORS layer of the API: which browser origins may read its answers.
//
// Only exact origins are admitted, compared byte for byte with the request's
// `origin`; no credentials, no exposed headers, no preflight cache age. Every
// OPTIONS request is answered here with 200 (a preflight), whatever its
// path; every answer gets the `vary` header.
//
// Built once at start-up; read-only afterwards and shared by every request.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "http/message.h"

namespace quillmar::api {

// "origin, access-control-request-method, access-control-request-headers"
extern const char* const CORS_VARY;

// Refuses a configured origin of exactly "*" (among those that are valid
// header values) with "QUILLMAR_WEB_ORIGINS can't contain \"*\"; list the
// exact origins".
Status check_web_origins(const std::vector<std::string>& configured);

class Cors {
 public:
  // The layer for the configured origins: those that are not valid header
  // values are left out silently; "*" is refused as check_web_origins says.
  static Result<Cors> from_origins(const std::vector<std::string>& configured);

  // The answer to an OPTIONS request: 200, empty body, the CORS headers.
  http::Response preflight(const http::Request& request) const;

  // Adds the layer's headers to an answer on its way out: `vary` appended,
  // `access-control-allow-origin` for an allowed origin.
  void finish(const http::Request& request, http::Response& response) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace quillmar::api
