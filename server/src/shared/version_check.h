// The running version and the update check against the newest released one.
//
// Versions compare as lists of numbers, never as text. `parse_version` is
// pure; `update_available` takes the read lock of `latest_version` only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "shared/app_state.h"

namespace quillmar::shared {

inline constexpr std::string_view RUNNING_VERSION = quillmar::VERSION;

// White space trimmed, every leading "v" dropped, cut at the first "-" or
// "+", then dot-separated unsigned 64-bit decimal numbers (leading zeros
// allowed). Nothing when any part is empty or not such a number.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);

// The latest version's text, unchanged, when it is newer than the running
// one (the shorter list padded with zeros); otherwise nothing, also when no
// latest version is known or either doesn't parse.
std::optional<std::string> update_available(const AppState& state);

}  // namespace quillmar::shared
