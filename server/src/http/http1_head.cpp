/*
 * Builds an answer's head in one string: the framing fields come as fixed literals, then the whole
 * head is measured and copied in.
 */
#include "http/http1_head.h"

#include <charconv>
#include <cstring>

namespace quillmar::http {

using namespace std::string_view_literals;

// Closing wins over keep-alive, so an HTTP/1.0 answer that closes gets only "connection: close".
// Each non-empty result ends in its own CRLF.
std::string_view framing_fields(bool chunked, bool close_after, Version version) {
  if (close_after) return chunked ? "transfer-encoding: chunked\r\nconnection: close\r\n"sv : "connection: close\r\n"sv;
  if (chunked) return "transfer-encoding: chunked\r\n"sv;
  return version == Version::Http10 ? "connection: keep-alive\r\n"sv : ""sv;
}

// Sized once and filled by copies, as this runs for every answer.
void write_head(std::string& out, int status, const wire::AnswerHead& head, std::string_view framing) {
  char digits[12];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  const std::string_view code(digits, static_cast<size_t>(digits_end - digits));
  const std::string_view reason = reason_phrase(status);
  constexpr std::string_view VERSION = "HTTP/1.1 "sv;
  // Must count exactly what the puts below copy, since they don't check bounds. A three-digit
  // status with a two-byte reason, no fields and no framing takes 9+3+1+2+2+0+2 = 19 bytes.
  size_t size = VERSION.size() + code.size() + 1 + reason.size() + 2 + framing.size() + 2;
  for (const auto& f : head.fields) size += f.name.size() + 2 + f.value.size() + 2;
  out.resize(size);
  char* at = out.data();
  auto put = [&at](std::string_view bytes) {
    std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  };
  auto put2 = [&at](char a, char b) {
    at[0] = a;
    at[1] = b;
    at += 2;
  };
  put(VERSION);
  put(code);
  *at++ = ' ';
  put(reason);
  put2('\r', '\n');
  for (const auto& f : head.fields) {
    put(f.name);
    put2(':', ' ');
    put(f.value);
    put2('\r', '\n');
  }
  put(framing);
  put2('\r', '\n');
}

}  // namespace quillmar::http
