// Percent-decoding of URL pieces and of form-encoded query strings.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::api {

// `s` with every "%XX" (two hex digits) replaced by its byte; a "%" without
// two hex digits after it stays as it is. With `plus_as_space`, "+" reads as
// a blank first (form encoding). The result may be any bytes.
std::string percent_decode(std::string_view s, bool plus_as_space);

// The name=value pairs of a form-encoded text in order: pieces split at "&",
// empty pieces skipped, a piece without "=" taken as a name with an empty
// value; names and values decoded with "+" as a blank, invalid UTF-8 shown
// as U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view s);

}  // namespace quillmar::api
