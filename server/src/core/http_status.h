// The standard reason phrases of HTTP status codes, for status lines, log
// lines and error texts. Pure; any thread.
#pragma once

#include <string_view>

namespace quillmar {

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view reason_phrase(int status);

}  // namespace quillmar
