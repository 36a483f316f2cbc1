/*
 * Runs its SQL on the caller's connection and returns the first database error in place of a
 * value. The upsert treats the folder path as a library's identity and finds the id through it,
 * while the listing steps through its rows in id order.
 */
#include "lib/libraries.h"

namespace quillmar::lib {

Result<int64_t> upsert_library(db::Database& db, std::string_view name, std::string_view kind, std::string_view path) {
  auto upsert = db.prepare(
      "INSERT INTO libraries (name, kind, path) VALUES (?1, ?2, ?3)\n"
      "         ON CONFLICT(path) DO UPDATE SET name = excluded.name, kind = excluded.kind");
  if (!upsert) return std::move(upsert).error();
  QM_CHECK(upsert->bind_text(1, name));
  QM_CHECK(upsert->bind_text(2, kind));
  QM_CHECK(upsert->bind_text(3, path));
  QM_CHECK(upsert->run());

  // The upsert may have updated an older row, which a last-inserted id would not name, so the id
  // is looked up by the unique path.
  auto select = db.prepare("SELECT id FROM libraries WHERE path = ?1");
  if (!select) return std::move(select).error();
  QM_CHECK(select->bind_text(1, path));
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error("no library with that path after its upsert");
  return select->read_int(0);
}

Result<std::vector<LibrarySummary>> libraries_with_counts(db::Database& db) {
  auto select = db.prepare(
      "SELECT l.id, l.name, l.kind, (SELECT COUNT(*) FROM items i WHERE i.library_id = l.id) FROM libraries l ORDER BY l.id");
  if (!select) return std::move(select).error();
  std::vector<LibrarySummary> all;
  while (true) {
    auto more = select->step();
    if (!more) return std::move(more).error();
    // The end of the rows, not an error: an empty table gives an empty list.
    if (!*more) break;
    LibrarySummary s;
    auto id = select->read_int(0);
    if (!id) return std::move(id).error();
    s.id = *id;
    all.push_back(std::move(s));
  }
  return all;
}

}  // namespace quillmar::lib
