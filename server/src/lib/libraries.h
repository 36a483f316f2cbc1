// The SQL of the `libraries` table lives here and nowhere else.
//
// Every function uses the connection its caller holds (the shared state's
// database mutex, or the start-up's own connection before the state exists).
#pragma once

#include <cstdint>
#include <optional>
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

// Gives library `id` the name `name`; false when there is no such library.
Result<bool> rename_library_row(db::Database& db, int64_t id, std::string_view name);

// Deletes library `id` with its items, grants, invite grants and scan row
// (the schema's cascades); false when there is no such library.
Result<bool> delete_library_row(db::Database& db, int64_t id);

// One library's id, name and folder as stored.
struct LibraryPath {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool operator==(const LibraryPath&) const = default;
};

// Every library as a LibraryPath, by ascending id, or the database error (a
// row whose id is not an integer or whose name or path is not UTF-8 text
// included).
Result<std::vector<LibraryPath>> list_library_paths(db::Database& db);

// The refusal for the first library (in list order) whose folder is the
// same as, contains or lies inside `folder`, compared component by
// component as stored; nothing when none collides.
std::optional<std::string> library_overlap(const std::vector<LibraryPath>& libraries, std::string_view folder);

}  // namespace quillmar::lib
