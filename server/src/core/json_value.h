// The JSON values the server builds and reads.
//
// `Value` keeps object members in the order they were added: records are
// built member by member in their declared order, and the strict reader
// keeps document order. `Sorted` keeps members ordered by name, for objects
// assembled on the fly (an error body, a health answer). Both are plain
// values; share them between threads only read-only.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmar::json {

using Value = nlohmann::ordered_json;
using Sorted = nlohmann::json;

}  // namespace quillmar::json
