// Answer-head rules shared by the HTTP/1.1 and HTTP/2 connections.
#include "http/wire.h"

#include <ctime>

#include <charconv>

#include "core/error.h"
#include "core/log.h"
#include "core/number.h"
#include "http/http_date.h"

namespace quillmar::http::wire {

namespace {

constexpr bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// is_tchar of every byte, looked up: every field name of every answer is checked.
constexpr std::array<bool, 256> TCHAR = [] {
  std::array<bool, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) table[c] = is_tchar(static_cast<unsigned char>(c));
  return table;
}();

// Fields that describe the connection rather than the answer; the engine
// writes its own framing, and HTTP/2 forbids them outright.
bool is_connection_field(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "te";
}

}  // namespace

std::string imf_fixdate(int64_t unix_seconds) { return format_http_date(unix_seconds); }

const std::string& imf_fixdate_now() {
  struct Cached {
    int64_t second = -1;
    std::string text;
  };
  thread_local Cached cached;
  // The coarse clock is enough for whole seconds (it lags by at most a
  // scheduler tick) and costs no read of the time source.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t second = now.tv_sec;
  if (second != cached.second) {
    cached.second = second;
    cached.text = imf_fixdate(second);
  }
  return cached.text;
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!TCHAR[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool valid_field_value(std::string_view value) {
  // No early exit and no bool in the loop, so that it runs 16 bytes at a time.
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  unsigned char bad = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = bytes[i];
    bad |= static_cast<unsigned char>(((c < 0x20) & (c != '\t')) | (c == 0x7f));
  }
  return bad == 0;
}

AnswerHead::AnswerHead(const Response& response, std::string_view method) {
  const bool bodiless_status = !status_has_body(response.status);
  const std::optional<std::string_view> fixed_bytes = response.fixed_body();
  const bool fixed = fixed_bytes.has_value();
  send_body = !bodiless_status && method != "HEAD";

  bool has_date = false;
  std::optional<uint64_t> declared;
  for (const auto& f : response.headers) {
    if (!valid_field_name(f.name) || !valid_field_value(f.value) || is_connection_field(f.name)) continue;
    if (f.name == "content-length") {
      // Kept only where the engine does not know the length better.
      if (!declared) declared = number::parse_digits(f.value);
      continue;
    }
    if (f.name == "date") has_date = true;
    fields.push_back({f.name, f.value});
  }
  if (!has_date) {
    const std::string& now = imf_fixdate_now();
    const size_t n = now.copy(date_.data(), date_.size());
    fields.push_back({"date", std::string_view(date_.data(), n)});
  }

  if (fixed && !bodiless_status) {
    content_length = fixed_bytes->size();
  } else if (response.status == 304 || (!fixed && !bodiless_status)) {
    // A 304 may name the length of the representation it stands for.
    content_length = declared;
  }
  if (content_length) {
    const auto end = std::to_chars(length_.data(), length_.data() + length_.size(), *content_length).ptr;
    fields.push_back({"content-length", std::string_view(length_.data(), static_cast<size_t>(end - length_.data()))});
  }
}

bool names_other_version(std::string_view line) {
  if (line.empty() || line.back() != '\r') return false;
  line.remove_suffix(1);
  auto first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  std::string_view version = line.substr(second + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

std::string origin_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos) return std::string(target);
  std::string_view scheme = target.substr(0, scheme_end);
  for (char c : scheme) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::string(target);
  }
  std::string_view rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return "/";
  if (rest[path_start] == '?') return "/" + std::string(rest.substr(path_start));
  return std::string(rest.substr(path_start));
}

Response answer_for_failure(std::exception_ptr failure) {
  log::error(log::MAIN, "request handler failed: " + exception_text(failure));
  Response response(500, StaticBody{INTERNAL_ERROR_BODY});
  response.headers.set("content-type", "application/json");
  return response;
}

}  // namespace quillmar::http::wire
