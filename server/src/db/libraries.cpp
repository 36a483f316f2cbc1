/*
 * Runs the SQL of the `libraries` table and turns its rows into plain structs, with any prepare,
 * bind, step or read error leaving the function at once. A library is created or updated by its
 * path, then renamed, deleted or looked up by id. Rows are mapped through RowReader, which takes
 * columns by position, so each read chain has to follow the order of its SELECT. The overlap check
 * runs no SQL and works on a list such as list_library_paths gives.
 */
#include "db/libraries.h"

#include "core/path.h"
#include "db/row_reader.h"

namespace quillmar::db {

Result<int64_t> upsert_library(db::Database& db, std::string_view name, std::string_view kind, std::string_view path) {
  QM_ASSIGN_OR_RETURN(
      auto upsert, db.prepare("INSERT INTO libraries (name, kind, path) VALUES (?1, ?2, ?3)\n"
                              "         ON CONFLICT(path) DO UPDATE SET name = excluded.name, kind = excluded.kind"));
  QM_CHECK(upsert.bind_text(1, name));
  QM_CHECK(upsert.bind_text(2, kind));
  QM_CHECK(upsert.bind_text(3, path));
  QM_CHECK(upsert.run());

  // The id is looked up by path because an upsert that took the DO UPDATE branch inserts nothing,
  // and SQLite's last insert rowid would then still belong to some earlier insert.
  QM_ASSIGN_OR_RETURN(auto select, db.prepare("SELECT id FROM libraries WHERE path = ?1"));
  QM_CHECK(select.bind_text(1, path));
  QM_ASSIGN_OR_RETURN(auto row, select.step());
  if (!row) return Error("no library with that path after its upsert");
  return select.read_int(0);
}

Result<LibrarySummary> library_summary_from_row(const db::Statement& row) {
  LibrarySummary summary;
  RowReader read(row);
  // Takes columns 0 to 3 in this order, so a query whose rows come here must select id, name, kind
  // and count first, as libraries_with_counts does.
  read(summary.id)(summary.name)(summary.kind)(summary.item_count);
  QM_CHECK(std::move(read).status());
  return summary;
}

Result<std::vector<LibrarySummary>> libraries_with_counts(db::Database& db) {
  // The LEFT JOIN keeps a library without items as one row with a NULL i.id. COUNT(i.id) skips
  // that NULL and gives 0, where COUNT(*) would give 1.
  QM_ASSIGN_OR_RETURN(auto stmt,
                      db.prepare("SELECT l.id, l.name, l.kind, COUNT(i.id) FROM libraries l\n"
                                 "         LEFT JOIN items i ON i.library_id = l.id GROUP BY l.id ORDER BY l.id"));
  std::vector<LibrarySummary> libraries;
  while (true) {
    QM_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) return libraries;
    QM_ASSIGN_OR_RETURN(auto summary, library_summary_from_row(stmt));
    libraries.push_back(std::move(summary));
  }
}

Result<std::optional<LibraryRoot>> load_library_root(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT path, kind FROM libraries WHERE id = ?1"));
  QM_CHECK(stmt.bind_int(1, id));
  QM_ASSIGN_OR_RETURN(auto row, stmt.step());
  // An unknown id is a successful result holding an empty optional, which keeps it apart from a
  // database error.
  if (!row) return std::optional<LibraryRoot>{};
  LibraryRoot root;
  RowReader read(stmt);
  read(root.path)(root.kind);
  QM_CHECK(std::move(read).status());
  return std::optional<LibraryRoot>{std::move(root)};
}

Result<bool> rename_library_row(db::Database& db, int64_t id, std::string_view name) {
  QM_ASSIGN_OR_RETURN(auto update, db.prepare("UPDATE libraries SET name = ?2 WHERE id = ?1"));
  QM_CHECK(update.bind_int(1, id));
  QM_CHECK(update.bind_text(2, name));
  QM_CHECK(update.run());
  // SQLite counts the rows the WHERE matched, so giving a library the name it already has still
  // returns true.
  return db.changes() > 0;
}

Result<bool> delete_library_row(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(auto del, db.prepare("DELETE FROM libraries WHERE id = ?1"));
  QM_CHECK(del.bind_int(1, id));
  QM_CHECK(del.run());
  // Rows removed by foreign-key cascades are not in SQLite's change count; only the `libraries`
  // row itself decides the answer.
  return db.changes() > 0;
}

Result<std::vector<LibraryPath>> list_library_paths(db::Database& db) {
  QM_ASSIGN_OR_RETURN(auto select, db.prepare("SELECT id, name, path FROM libraries ORDER BY id"));
  std::vector<LibraryPath> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, select.step());
    if (!row) break;
    LibraryPath library;
    RowReader read(select);
    read(library.id)(library.name)(library.path);
    QM_CHECK(std::move(read).status());
    out.push_back(std::move(library));
  }
  return out;
}

std::optional<std::string> library_overlap(const std::vector<LibraryPath>& libraries, std::string_view folder) {
  const std::string n(folder);
  for (const LibraryPath& l : libraries) {
    // Equality is tested before the two containment checks, so an identical folder gets this
    // message and not the "is inside" one.
    if (path::same(folder, l.path)) return l.name + " already uses " + n + ".";
    if (path::at_or_below(folder, l.path)) {
      return n + " is inside " + l.path + ", which the " + l.name +
             " library already covers. Pick a folder outside it, or remove " + l.name + " first.";
    }
    // The same test with the arguments swapped. With a library at /media/films, the folder
    // /media/films/new is caught above as inside it, and /media is caught here as containing it.
    if (path::at_or_below(l.path, folder)) {
      return n + " contains " + l.path + ", the " + l.name +
             " library. Pick a folder that doesn't include it, or remove " + l.name + " first.";
    }
  }
  return std::nullopt;
}

}  // namespace quillmar::db
