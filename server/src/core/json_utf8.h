// UTF-8 well-formedness for the JSON reader and writer.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmar::json {

// The offset of the first byte that does not belong to well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF are ill-formed), or
// nothing when the whole text is well-formed.
inline std::optional<size_t> first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return i;
    }
    if (i + 1 >= n) return i;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if (i + k >= n) return i;
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < 0x80 || c > 0xbf) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace quillmar::json
