// Percent-decoding of URL pieces and of form-encoded query strings.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace quillmar::api {

// Path segments and form values are decoded by the one rule of core.
using text::percent_decode;

// The name=value pairs of a form-encoded text in order: pieces split at "&",
// empty pieces skipped, a piece without "=" taken as a name with an empty
// value; names and values decoded with "+" as a blank, invalid UTF-8 shown
// as U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view s);

}  // namespace quillmar::api
