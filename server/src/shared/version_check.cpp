/*
 * Turns version texts into lists of numbers and compares them position by position, so that 1.10
 * ranks above 1.9. The first differing number decides, and equal lists mean no update.
 */
#include "shared/version_check.h"

#include <algorithm>

#include "core/number.h"
#include "core/text.h"

namespace quillmar::shared {

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  // Text from the account service is not guaranteed to be UTF-8, and the
  // trim needs it to be; such a text is no version anyway.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string_view rest = text::trim(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Without either sign the search gives npos, which keeps the whole text. "v1.4.0-rc1" is cut to
  // "1.4.0", so a pre-release counts as equal to its release.
  rest = rest.substr(0, rest.find_first_of("-+"));
  std::vector<uint64_t> parts;
  while (true) {
    size_t dot = rest.find('.');
    auto part = number::parse_digits(rest.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    // After "1." the rest is empty, and the next round rejects the whole text at that empty part.
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<std::string> update_available(const AppState& state) {
  auto latest_guard = state.latest_version.read();
  if (!latest_guard->has_value()) return std::nullopt;
  std::string latest = **latest_guard;
  auto theirs = parse_version(latest);
  auto ours = parse_version(RUNNING_VERSION);
  if (!theirs || !ours) return std::nullopt;
  size_t length = std::max(theirs->size(), ours->size());
  theirs->resize(length, 0);
  ours->resize(length, 0);
  for (size_t i = 0; i < length; ++i) {
    if ((*theirs)[i] != (*ours)[i]) {
      if ((*theirs)[i] > (*ours)[i]) return latest;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quillmar::shared
