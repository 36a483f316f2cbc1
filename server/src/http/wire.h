// What both protocols put on the wire for an answer, decided in one place.
//
// The HTTP/1.1 and HTTP/2 connections turn a handler's Response into a status
// and a header block by these rules, so that "date", "content-length", the
// fields a handler may not set and the statuses without a body agree between
// them. Private to the engine; safe on any thread (a head belongs to the
// task answering).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "http/message.h"

namespace quillmar::http::wire {

// The HTTP/2 connection preface a client sends first.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The IMF-fixdate of a Unix time: "Wed, 16 Dec 2026 03:22:01 GMT".
std::string imf_fixdate(int64_t unix_seconds);
// The same for the current wall-clock time; made once a second per thread.
const std::string& imf_fixdate_now();

// Whether an answer with `status` may carry a body (not 1xx, 204 or 304).
bool status_has_body(int status);

// A header name that is a token, and a value without control characters
// other than tab; anything else could split or smuggle header lines.
bool valid_field_name(std::string_view name);
bool valid_field_value(std::string_view value);

// One field of an answer head, as views.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// The head of an answer as it goes out, built in place from `response` to a
// request with `method`. Connection-level fields ("connection",
// "keep-alive", "transfer-encoding", ...) and fields that are not valid are
// left out: the engine frames the body itself. A fixed body gets its exact
// "content-length" (also on HEAD); a streamed body keeps the handler's
// "content-length" when it is a plain number.
//
// The fields are views into the response's headers and into the head itself
// (the date and length texts), so the head is neither copied nor moved, and
// is used while the response lives.
class AnswerHead {
 public:
  AnswerHead(const Response& response, std::string_view method);
  AnswerHead(const AnswerHead&) = delete;
  AnswerHead& operator=(const AnswerHead&) = delete;

  // Lower-case fields in the handler's order, then "date" when the handler
  // set none; "content-length" is among them when the length is known.
  boost::container::small_vector<FieldView, 8> fields;
  // The body length, when one is declared.
  std::optional<uint64_t> content_length;
  // Whether body bytes follow the head (false for HEAD and bodiless statuses).
  bool send_body = false;

 private:
  std::array<char, 29> date_{};
  std::array<char, 20> length_{};
};

// Whether an HTTP/1.x request line (without its LF) is well formed but names
// a version other than 1.0 and 1.1: "GET / HTTP/2.0" followed by CR. A bare
// LF line end or a space in the target is malformed instead.
bool names_other_version(std::string_view request_line);

// The origin form of a request target: an absolute form
// ("http://host/path?q") loses its scheme and authority ("/path?q", "/" for
// none); any other target is returned as it is.
std::string origin_form(std::string_view target);

// The answer to a request whose handler threw `failure`: 500 with
// INTERNAL_ERROR_BODY as JSON. Logs one ERROR line "request handler failed:
// {what}" (target quillmar_server).
Response answer_for_failure(std::exception_ptr failure);

}  // namespace quillmar::http::wire
