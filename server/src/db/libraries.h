// The SQL of the `libraries` table lives here and nowhere else.
//
// Every function runs inside a database section (db/section.h), on the
// connection its caller holds: the shared state's, or the start-up's before
// the state exists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace quillmar::db {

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

// Columns 0 to 3 of the current row as a LibrarySummary, or the read error.
Result<LibrarySummary> library_summary_from_row(const db::Statement& row);

// Every library with its item count (0 for an empty one), by id, or the
// first error met in any row.
Result<std::vector<LibrarySummary>> libraries_with_counts(db::Database& db);

// A library's folder and kind as stored.
struct LibraryRoot {
  std::string path;
  std::string kind;
};

// The folder and kind of the library `id`, nothing when there is none, or
// the database error.
Result<std::optional<LibraryRoot>> load_library_root(db::Database& db, int64_t id);

// Whether a person may see a library: owners and managers see every one
// (exact role text), anybody else only the libraries granted to them.
// Doesn't look at whether the library exists.
inline bool can_see_library(std::string_view role, std::span<const int64_t> library_ids, int64_t library_id) {
  return role == "owner" || role == "manager" ||
         std::find(library_ids.begin(), library_ids.end(), library_id) != library_ids.end();
}

// The same for any person record with `role` and `library_ids` (db::User).
template <typename Person>
bool can_see_library(const Person& person, int64_t library_id) {
  return can_see_library(std::string_view(person.role), std::span<const int64_t>(person.library_ids), library_id);
}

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

}  // namespace quillmar::db
