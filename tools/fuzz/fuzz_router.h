// The handler the engine targets serve with: a few paths that reach every
// kind of answer the engine writes.
//   /echo          the method, target and headers, and "x-echo" set to the
//                  request's "x-echo" value (an invalid one must be dropped)
//   /upload?limit  reads the body up to `limit` bytes (default 64)
//   /stream?n      `n` chunks (0 to 9) of a streamed body, with or without a
//                  declared length (`len=1`)
//   /static        a static body
//   /status?code   an answer with that status (100 to 599) and a short body
//   /throw         a handler that fails
// A HEAD request is answered 204 without a body, so that a reader of the
// answers needs no knowledge of the requests.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/query.h"
#include "http/message.h"

namespace quillmar::fuzz {

struct RouteParams {
  std::optional<uint32_t> limit;
  std::optional<uint8_t> n;
  std::optional<bool> len;
  std::optional<uint16_t> code;
};
inline auto json_record(json::Tag<RouteParams>) {
  return json::record<RouteParams>("RouteParams", json::field("limit", &RouteParams::limit),
                                   json::field("n", &RouteParams::n), json::field("len", &RouteParams::len),
                                   json::field("code", &RouteParams::code));
}

class CountedSource final : public http::BodySource {
 public:
  explicit CountedSource(int count) : left_(count) {}
  Task<Result<std::optional<std::string_view>>> next() override {
    if (left_ == 0) co_return std::optional<std::string_view>{};
    --left_;
    chunk_.assign(static_cast<size_t>(left_ + 1), 'x');
    co_return std::optional<std::string_view>(chunk_);
  }

 private:
  int left_;
  std::string chunk_;  // the bytes lent out last, valid until the next call
};

inline Task<http::Response> fuzz_handler(http::Request& request) {
  if (request.method == "HEAD") co_return http::Response(204);
  auto params = api::read_query<RouteParams>(request.query ? std::optional<std::string_view>(*request.query)
                                                           : std::optional<std::string_view>());
  if (!params) co_return http::Response::with(400, "text/plain", params.error().to_string());
  const std::string& path = request.path;
  if (path == "/echo") {
    std::string out = request.method + " " + request.target + "\n";
    for (const auto& h : request.headers) out += h.name + ": " + h.value + "\n";
    http::Response r = http::Response::with(200, "text/plain", out);
    if (const std::string* echo = request.headers.get("x-echo")) r.headers.add("x-echo", *echo);
    co_return r;
  }
  if (path == "/upload") {
    http::BodyRead read = co_await request.body->read_all(params->limit.value_or(64));
    switch (read.outcome) {
      case http::BodyRead::Outcome::Complete: co_return http::Response(200, "got " + read.data);
      case http::BodyRead::Outcome::TooLarge: co_return http::Response(413, "too large");
      case http::BodyRead::Outcome::Failed: co_return http::Response(400, "failed");
    }
  }
  if (path == "/stream") {
    const int n = params->n.value_or(3) % 10;
    http::Response r(200);
    if (params->len.value_or(false)) r.headers.set("content-length", std::to_string(n * (n + 1) / 2));
    r.body = std::make_unique<CountedSource>(n);
    co_return r;
  }
  if (path == "/static") co_return http::Response(200, http::StaticBody{"static bytes"});
  if (path == "/status") {
    const int code = params->code.value_or(200);
    // 101 switches protocols, which neither engine does on its own.
    co_return http::Response(code < 200 || code > 599 ? 200 : code, "status body");
  }
  if (path == "/throw") throw std::runtime_error("handler failed on purpose");
  co_return http::Response(404, "no such path");
}

}  // namespace quillmar::fuzz
