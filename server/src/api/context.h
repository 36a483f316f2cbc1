// What an API handler is handed, and the extractors that read its inputs.
//
// Every route handler has the signature
//
//   Task<http::Response> create_library(ApiContext& ctx);
//
// and takes its inputs in its route's order, each extractor giving either
// the value or the answer that refuses the request:
//
//   QM_EXTRACT(user, co_await require_user(ctx));   // access layer
//   QM_EXTRACT(id, ctx.path_id());
//   QM_EXTRACT(body, co_await ctx.json_body<NewLibrary>());
//   ...
//   co_return ctx.json(library, 201);               // or ctx.error(refusal)
//
// The extractors of the caller (`require_user`, and `require_account` for
// routes that need only an account) are the routes' (routes/extract.h):
// free functions of the ApiContext that give an Extracted and answer their
// refusals with `ctx.error(...)`. A domain Refusal gets its status and code
// in `ctx.error` (api_error_of).
//
// Refusals of malformed input are plain text ("text/plain; charset=utf-8"),
// never the JSON error body: a path segment that does not read as its type
// (400 "Invalid URL: ..."), a query string that does not fit (400 "Failed to
// deserialize query string: ..."), a body without a JSON content type (415),
// over 2 MiB (413), not JSON (400) or not fitting its type (422).
//
// An ApiContext lives on the serving task's frame for one request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.h"
#include "api/query.h"
#include "core/json_read.h"
#include "core/json_value.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/task.h"
#include "http/message.h"

namespace quillmar::shared {
struct AppState;
}

namespace quillmar::api {

// The most a JSON body may hold.
inline constexpr size_t JSON_BODY_LIMIT = 2 * 1024 * 1024;

inline constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

// A plain-text answer (the refusals of malformed input).
http::Response plain_text(int status, std::string body);

// `value` as a JSON answer; when it can't be written, 500 in plain text with
// the writer's error.
http::Response json_answer(const json::Value& value, int status = 200);

// Whether `content-type` names JSON: application/json or application/*+json,
// parameters allowed, letter case ignored.
bool is_json_content_type(const http::Headers& headers);

// A value taken from the request, or the answer that refuses the request
// as its error.
template <typename T>
using Extracted = Result<T, http::Response>;

class ApiContext {
 public:
  // `params` are the route's path segments as matched, still percent-encoded.
  ApiContext(std::shared_ptr<shared::AppState> state, http::Request& request, std::vector<std::string> params,
             std::span<const log::Span> spans)
      : state_(std::move(state)), request_(request), params_(std::move(params)), spans_(spans) {}

  // The shared state; every handler may take it.
  shared::AppState& state() const { return *state_; }
  const std::shared_ptr<shared::AppState>& state_ptr() const { return state_; }

  // The whole request: headers, the relay mark and the peer address.
  http::Request& request() const { return request_; }

  // The spans this request's log events belong in; valid while the request
  // is being answered (a detached task must not keep them).
  std::span<const log::Span> spans() const { return spans_; }

  // The path parameter `index` read as a signed 64-bit integer (an optional
  // sign and digits, after percent-decoding).
  Extracted<int64_t> path_id(size_t index = 0) const;
  // The path parameter `index` as text, percent-decoded; it must be UTF-8.
  Extracted<std::string> path_text(size_t index = 0) const;

  // The query string read into the described record T.
  template <json::Described T>
  Extracted<T> query() const;

  // The body read as JSON into T (a described record, list or scalar).
  template <typename T>
  Task<Extracted<T>> json_body();

  // The whole body, checked for a JSON content type and the size limit.
  Task<Extracted<std::string>> json_body_text();

  // Answers.
  http::Response error(ApiError e) const { return api_error_response(std::move(e), spans_); }
  http::Response error(Refusal r) const { return error(api_error_of(std::move(r))); }
  template <typename T>
  http::Response json(const T& value, int status = 200) const {
    return json_answer(json::to_value(value), status);
  }
  static http::Response no_content() { return http::Response(204); }

 private:
  std::shared_ptr<shared::AppState> state_;
  http::Request& request_;
  std::vector<std::string> params_;
  std::span<const log::Span> spans_;
};

// Reads a JSON body's text into T, or gives the 400/422 plain-text refusal.
template <typename T>
Extracted<T> json_from_body(std::string_view text) {
  json::ReadError error;
  auto r = json::read<T>(text, &error);
  if (r.ok()) return std::move(r).value();
  if (error.category == json::ReadError::Category::Data) {
    return plain_text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
  }
  return plain_text(400, "Failed to parse the request body as JSON: " + error.to_string());
}

template <json::Described T>
Extracted<T> ApiContext::query() const {
  std::optional<std::string_view> q;
  if (request_.query) q = *request_.query;
  auto r = read_query<T>(q);
  if (r.ok()) return std::move(r).value();
  return plain_text(400, "Failed to deserialize query string: " + r.error().to_string());
}

template <typename T>
Task<Extracted<T>> ApiContext::json_body() {
  Extracted<std::string> text = co_await json_body_text();
  if (!text) co_return std::move(text).error();
  co_return json_from_body<T>(*text);
}

}  // namespace quillmar::api

// Declares `name` as the extracted value, or ends the calling coroutine with
// the extractor's answer.
#define QM_EXTRACT(name, ...)                                             \
  auto name##_extracted_ = (__VA_ARGS__);                                 \
  if (!name##_extracted_) co_return std::move(name##_extracted_).error(); \
  auto& name = *name##_extracted_
