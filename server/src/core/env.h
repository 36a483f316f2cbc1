// Reading the process environment.
//
// A value that is not valid UTF-8 counts as unset for `get`; `present` sees
// any value. Reads are not cached: callers read once, at start-up.
#pragma once

#include <optional>
#include <string>

namespace quillmar::env {

// The value when the variable is present and valid UTF-8 ("set").
std::optional<std::string> get(const char* name);

// As `get`, with the empty text counted as unset ("set and not empty").
std::optional<std::string> get_non_empty(const char* name);

// Whether the variable exists at all, whatever its value.
bool present(const char* name);

// True exactly when the variable is set and holds the three characters "off".
bool is_off(const char* name);

}  // namespace quillmar::env
