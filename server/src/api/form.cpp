/*
 * Splits form-encoded text before decoding it, so an escaped "%26" or "%3D" stays inside its name
 * or value.
 */
#include "api/form.h"

#include "core/text.h"

namespace quillmar::api {

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    std::string_view piece = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // One past the end stops the loop: "a=1&" gives "a=1", then an empty piece at 4, then 5 ends
    // it.
    start = amp == std::string_view::npos ? s.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(text::to_utf8_lossy(percent_decode(name, true)),
                       text::to_utf8_lossy(percent_decode(value, true)));
  }
  return pairs;
}

}  // namespace quillmar::api
