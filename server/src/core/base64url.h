// Strict base64url without padding (RFC 4648 section 5): any character outside
// the alphabet, "=", a length of 1 modulo 4 or non-zero unused bits in the
// last character make the text invalid. The empty text is zero bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::base64url {

std::optional<std::string> decode(std::string_view text);
std::string encode(std::string_view bytes);

}  // namespace quillmar::base64url
