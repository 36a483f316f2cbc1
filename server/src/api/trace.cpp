/*
 * Renders a request's path and query for the log with credential values left out, and writes the
 * debug and error events around one request. Constructing a RequestTrace fixes the start time and,
 * when debug events are enabled, the span holding the rendered uri; finish later measures from
 * that time and writes its events inside the same spans. The query is cut into raw pieces, and
 * decoding serves only to judge a piece, so what is logged keeps the client's spelling apart from
 * escaped control characters.
 */
#include "api/trace.h"

#include <algorithm>
#include <cstdio>

#include "api/form.h"
#include "core/text.h"

namespace quillmar::api {

namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable; a line feed becomes
// "%0A".
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // Three characters and the terminating zero fill this exactly.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
}

// `raw` form-decoded, made valid UTF-8 and trimmed.
std::string decoded_trimmed(std::string_view raw) {
  // Decoding comes before trimming so that encoded blanks go too: "%20ticket" ends as "ticket".
  const std::string decoded = text::to_utf8_lossy(percent_decode(raw, true));
  return std::string(text::trim(decoded));
}

// "{user id}.{expiry}.{mac}" as stream tickets are made: two numbers with an
// optional sign, then 43 characters of base64url.
bool looks_like_ticket(std::string_view v) {
  // In "12.1700000000.{mac}" the dots are found at 2 and 13. A third dot would land in the last
  // part, where the alphabet check refuses it.
  const size_t first = v.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = v.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  auto is_number = [](std::string_view n) {
    // At most one sign is dropped, and a lone "+" leaves nothing and fails. Digits are only looked
    // at, never converted, so a very long number cannot overflow.
    if (!n.empty() && (n.front() == '+' || n.front() == '-')) n.remove_prefix(1);
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view mac = v.substr(second + 1);
  return is_number(v.substr(0, first)) && is_number(v.substr(first + 1, second - first - 1)) && mac.size() == 43 &&
         std::all_of(mac.begin(), mac.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// A parameter whose value is left out of the trace: one named "ticket" or
// "token" however it is spelled (encoded, padded, in any case), or any
// value that looks like a ticket.
bool is_secret_parameter(std::string_view raw_name, std::string_view raw_value) {
  // Folding follows decoding, so "%54icket" becomes "Ticket" and then "ticket".
  const std::string name = text::fold_case(decoded_trimmed(raw_name));
  // The test of the value catches a ticket sent under some other name.
  return name == "ticket" || name == "token" || looks_like_ticket(decoded_trimmed(raw_value));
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
  // The bound includes the size itself, so an empty query or a trailing "&" yields one last empty
  // piece; start then moves past the size and the loop ends.
  while (start <= q.size()) {
    // Split as parse_form splits, at "&" alone: what is left out is then
    // exactly the value a route reads ("ticket=a;b" is read as "a;b").
    const size_t end = std::min(q.find('&', start), q.size());
    std::string_view piece = q.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && is_secret_parameter(piece.substr(0, eq), piece.substr(eq + 1))) {
      // Keeps the name as it was sent, with its "=": "a=1&Token=xyz" is written as "a=1&Token=".
      append_escaped(out, piece.substr(0, eq + 1));
    } else {
      append_escaped(out, piece);
    }
    if (end < q.size()) out += q[end];
    start = end + 1;
  }
  return out;
}

// The clock is read even when the span is disabled, because finish needs it for the latency of a
// failed response.
RequestTrace::RequestTrace(const http::Request& request) : started_(std::chrono::steady_clock::now()) {
  // Returning here leaves spans_ empty and saves rendering the uri.
  if (!log::enabled(log::Level::Debug, log::HTTP_TRACE)) return;
  spans_.push_back(
      log::Span{"request",
                {log::display("method", request.method), log::display("uri", traced_uri(request.path, request.query)),
                 log::display("version", std::string(http::version_text(request.version)))}});
  log::event(log::Level::Debug, log::HTTP_TRACE, "started processing request", {}, spans_);
}

void RequestTrace::finish(const http::Response& response) const {
  const bool debug = log::enabled(log::Level::Debug, log::HTTP_TRACE);
  const bool failed = response.status >= 500 && response.status <= 599;
  // With debug off, a 404 ends here before any text is built, while a 503 goes on if errors are
  // let through.
  if (!debug && !(failed && log::enabled(log::Level::Error, log::HTTP_TRACE))) return;
  // Taken once, so both events of a failed response report the same latency.
  std::string latency = latency_text(started_);
  if (debug) {
    log::Field fields[] = {log::display("latency", latency), log::display("status", std::to_string(response.status))};
    log::event(log::Level::Debug, log::HTTP_TRACE, "finished processing request", fields, spans_);
  }
  if (failed) {
    std::string_view reason = http::reason_phrase(response.status);
    // A status without a known phrase still gets a full text, such as "Status code: 599 <unknown
    // status code>".
    std::string classification = "Status code: " + std::to_string(response.status) + " " +
                                 std::string(reason.empty() ? "<unknown status code>" : reason);
    log::Field fields[] = {log::display("classification", classification), log::display("latency", latency)};
    log::event(log::Level::Error, log::HTTP_TRACE, "response failed", fields, spans_);
  }
}

}  // namespace quillmar::api
