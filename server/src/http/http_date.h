// Writing and reading HTTP dates (RFC 7231 section 7.1.1.1). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::http {

// The IMF-fixdate of a Unix second: "Wed, 16 Dec 2026 03:22:01 GMT", the
// year without leading zeros. Only years -32767 to 32767 (the range of
// std::chrono::year) come out right.
std::string format_http_date(int64_t unix_seconds);

// The Unix second of an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year below 70 read as 20xx)
// and asctime ("Sun Nov  6 08:49:37 1994"). Nothing for anything else. The
// weekday name is checked for its form, not against the date.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace quillmar::http
