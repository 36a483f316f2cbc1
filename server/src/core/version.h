// The version of this program, written once (CMakeLists.txt's project()
// line carries the same number for packaging).
#pragma once

#include <string_view>

#define QUILLMAR_VERSION_TEXT "1.1.0"

namespace quillmar {

inline constexpr std::string_view VERSION = QUILLMAR_VERSION_TEXT;

// How the program names itself in the requests it sends.
inline constexpr std::string_view USER_AGENT = "quillmar-server/" QUILLMAR_VERSION_TEXT;

}  // namespace quillmar
