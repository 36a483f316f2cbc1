#include "api/trace.h"

#include <cstdio>

#include "api/form.h"

namespace quillmar::api {

namespace {

void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
}

std::string latency_text(std::chrono::steady_clock::time_point started) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

std::string traced_uri(std::string_view path, const std::optional<std::string>& query) {
  std::string out;
  append_escaped(out, path);
  if (!query) return out;
  out += '?';
  std::string_view q = *query;
  size_t start = 0;
  bool first = true;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view piece = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
    if (!first) out += '&';
    first = false;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (eq != std::string_view::npos && percent_decode(name, true) == "ticket") {
      append_escaped(out, piece.substr(0, eq + 1));
    } else {
      append_escaped(out, piece);
    }
  }
  return out;
}

RequestTrace::RequestTrace(const http::Request& request) : started_(std::chrono::steady_clock::now()) {
  if (!log::enabled(log::Level::Debug, log::HTTP_TRACE)) return;
  spans_.push_back(log::Span{"request",
                             {log::display("method", request.method),
                              log::display("uri", traced_uri(request.path, request.query)),
                              log::display("version", std::string(http::version_text(request.version)))}});
  log::event(log::Level::Debug, log::HTTP_TRACE, "started processing request", {}, spans_);
}

void RequestTrace::finish(const http::Response& response) const {
  const bool debug = log::enabled(log::Level::Debug, log::HTTP_TRACE);
  const bool failed = response.status >= 500 && response.status <= 599;
  if (!debug && !(failed && log::enabled(log::Level::Error, log::HTTP_TRACE))) return;
  std::string latency = latency_text(started_);
  if (debug) {
    log::Field fields[] = {log::display("latency", latency), log::display("status", std::to_string(response.status))};
    log::event(log::Level::Debug, log::HTTP_TRACE, "finished processing request", fields, spans_);
  }
  if (failed) {
    std::string_view reason = http::reason_phrase(response.status);
    std::string classification = "Status code: " + std::to_string(response.status) + " " +
                                 std::string(reason.empty() ? "<unknown status code>" : reason);
    log::Field fields[] = {log::display("classification", classification), log::display("latency", latency)};
    log::event(log::Level::Error, log::HTTP_TRACE, "response failed", fields, spans_);
  }
}

}  // namespace quillmar::api
