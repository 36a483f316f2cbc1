/*
 * Turns raw parts of a request into typed values, or into the finished answer that refuses them. A
 * path parameter is percent-decoded and checked as UTF-8 before it is parsed as an id, and a
 * refusal from the first stage is handed on unchanged by the second. A body is judged by its
 * headers before any of it is read.
 */
#include "api/context.h"
#include "core/text.h"

#include "api/form.h"
#include "core/json_utf8.h"
#include "core/number.h"

namespace quillmar::api {

namespace {

// Spelled as explicit ranges, so the result does not depend on the locale as isalnum would.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

http::Response plain_text(int status, std::string body) {
  return http::Response::with(status, std::string(PLAIN_TEXT), std::move(body));
}

http::Response json_answer(const json::Value& value, int status) {
  auto text = json::write(value);
  if (!text.ok()) return plain_text(500, text.error().to_string());
  return http::Response::with(status, "application/json", std::move(text).value());
}

bool is_json_content_type(const http::Headers& headers) {
  const std::string* value = headers.get("content-type");
  if (value == nullptr) return false;
  std::string_view essence = *value;
  // Parameters are cut off first: "Application/JSON ; charset=utf-8" leaves "Application/JSON".
  // Without a ";" find gives npos and substr keeps the whole value.
  essence = text::trim_blanks(essence.substr(0, essence.find(';')));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  // The token check also refuses an empty half, as in "application/", and a second slash, since
  // "/" is not a token character.
  if (!is_token(type) || !is_token(subtype) || !text::ascii_iequals(type, "application")) return false;
  if (text::ascii_iequals(subtype, "json")) return true;
  // More than five characters means that something must stand before the suffix: "problem+json"
  // has 12 and passes, a bare "+json" does not. The size test also keeps the subtraction from
  // wrapping below zero.
  return subtype.size() > 5 && text::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

Extracted<std::string> ApiContext::path_text(size_t index) const {
  // A missing index is a mismatch between handler and route pattern, not bad input, hence 500
  // rather than 400.
  if (index >= params_.size()) return plain_text(500, "No path parameter " + std::to_string(index));
  // False leaves "+" as it is; it means a blank only in form encoding.
  std::string decoded = percent_decode(params_[index], false);
  if (json::first_invalid_utf8(decoded)) {
    return plain_text(400, "Invalid URL: the path segment `" + params_[index] +
                               "` is not valid UTF-8 after percent-decoding");
  }
  return decoded;
}

Extracted<int64_t> ApiContext::path_id(size_t index) const {
  Extracted<std::string> text = path_text(index);
  if (!text) return std::move(text).error();
  auto id = number::parse_i64(*text);
  if (!id) return plain_text(400, "Invalid URL: Cannot parse `" + *text + "` as a signed 64-bit integer");
  return *id;
}

Task<Extracted<std::string>> ApiContext::json_body_text() {
  if (!is_json_content_type(request_.headers)) {
    co_return plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  http::BodyRead read = co_await request_.body->read_all(JSON_BODY_LIMIT);
  switch (read.outcome) {
    case http::BodyRead::Outcome::Complete: co_return std::move(read.data);
    case http::BodyRead::Outcome::TooLarge:
      co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    // Leaves the switch for the return below, so the coroutine gives a value on this path too.
    case http::BodyRead::Outcome::Failed: break;
  }
  co_return plain_text(400, "Failed to buffer the request body: " + read.error);
}

}  // namespace quillmar::api
