// The SQL of the `libraries` table lives here and nowhere else.
//
// Every function uses the connection its caller holds (the shared state's
// database mutex, or the start-up's own connection before the state exists).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "lib/database.h"

namespace quillmar::lib {

// Creates the library of `path`, or gives an existing one the new name and
// kind, and returns its id. Checks none of its arguments (the table's CHECK
// refuses a kind other than movies and shows) and starts no scan.
Result<int64_t> upsert_library(db::Database& db, std::string_view name, std::string_view kind, std::string_view path);

// One library with the number of its items.
struct LibrarySummary {
  int64_t id = 0;
  std::string name;
  std::string kind;  // "movies" or "shows"
  int64_t item_count = 0;
};

// Every library with its item count (0 for an empty one), by id, or the
// first error met in any row.
Result<std::vector<LibrarySummary>> libraries_with_counts(db::Database& db);

}  // namespace quillmar::lib
