// The request-trace layer: one span per request and its events, under the
// log target http_trace.
//
// The span "request" (method, uri, version) is opened only when DEBUG
// events of http_trace are let through; every event of the request, the
// API's own included, is then written inside it. "started processing
// request" and "finished processing request" are DEBUG; a 5xx answer adds
// "response failed" at ERROR. The uri never holds a stream ticket or a
// token given in the query: they are credentials.
//
// A RequestTrace belongs to the task serving its request.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "http/message.h"

namespace quillmar::api {

// The path and query of a request as traced: the value of every parameter
// (split at "&" and ";") whose form-decoded, trimmed, case-folded name is
// "ticket" or "token", and every value that reads as a stream ticket once
// decoded and trimmed, is left out ("?ticket=&x=1"); control characters are
// written as %XX so that a line stays one line.
std::string traced_uri(std::string_view path, const std::optional<std::string>& query);

class RequestTrace {
 public:
  // Opens the span and logs "started processing request".
  explicit RequestTrace(const http::Request& request);

  // The spans events of this request are written in: the request span, or
  // none when it is disabled.
  std::span<const log::Span> spans() const { return spans_; }

  // Logs "finished processing request" and, for 5xx, "response failed".
  void finish(const http::Response& response) const;

 private:
  std::vector<log::Span> spans_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quillmar::api
