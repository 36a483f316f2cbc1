#include "db/libraries.h"

#include "core/path.h"

namespace quillmar::db {

Result<int64_t> upsert_library(db::Database& db, std::string_view name, std::string_view kind, std::string_view path) {
  auto upsert = db.prepare(
      "INSERT INTO libraries (name, kind, path) VALUES (?1, ?2, ?3)\n"
      "         ON CONFLICT(path) DO UPDATE SET name = excluded.name, kind = excluded.kind");
  if (!upsert) return std::move(upsert).error();
  QM_CHECK(upsert->bind_text(1, name));
  QM_CHECK(upsert->bind_text(2, kind));
  QM_CHECK(upsert->bind_text(3, path));
  QM_CHECK(upsert->run());

  auto select = db.prepare("SELECT id FROM libraries WHERE path = ?1");
  if (!select) return std::move(select).error();
  QM_CHECK(select->bind_text(1, path));
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error("no library with that path after its upsert");
  return select->read_int(0);
}

Result<LibrarySummary> library_summary_from_row(const db::Statement& row) {
  LibrarySummary summary;
  auto id = row.read_int(0);
  if (!id) return std::move(id).error();
  auto name = row.read_text(1);
  if (!name) return std::move(name).error();
  auto kind = row.read_text(2);
  if (!kind) return std::move(kind).error();
  auto count = row.read_int(3);
  if (!count) return std::move(count).error();
  summary.id = *id;
  summary.name = std::move(*name);
  summary.kind = std::move(*kind);
  summary.item_count = *count;
  return summary;
}

Result<std::vector<LibrarySummary>> libraries_with_counts(db::Database& db) {
  auto stmt = db.prepare(
      "SELECT l.id, l.name, l.kind, COUNT(i.id) FROM libraries l\n"
      "         LEFT JOIN items i ON i.library_id = l.id GROUP BY l.id ORDER BY l.id");
  if (!stmt) return std::move(stmt).error();
  std::vector<LibrarySummary> libraries;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return libraries;
    auto summary = library_summary_from_row(*stmt);
    if (!summary) return std::move(summary).error();
    libraries.push_back(std::move(*summary));
  }
}

Result<std::optional<LibraryRoot>> load_library_root(db::Database& db, int64_t id) {
  auto stmt = db.prepare("SELECT path, kind FROM libraries WHERE id = ?1");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_int(1, id));
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<LibraryRoot>{};
  auto path = stmt->read_text(0);
  if (!path) return std::move(path).error();
  auto kind = stmt->read_text(1);
  if (!kind) return std::move(kind).error();
  return std::optional<LibraryRoot>{LibraryRoot{std::move(*path), std::move(*kind)}};
}

Result<bool> rename_library_row(db::Database& db, int64_t id, std::string_view name) {
  auto update = db.prepare("UPDATE libraries SET name = ?2 WHERE id = ?1");
  if (!update) return std::move(update).error();
  QM_CHECK(update->bind_int(1, id));
  QM_CHECK(update->bind_text(2, name));
  QM_CHECK(update->run());
  return db.changes() > 0;
}

Result<bool> delete_library_row(db::Database& db, int64_t id) {
  auto del = db.prepare("DELETE FROM libraries WHERE id = ?1");
  if (!del) return std::move(del).error();
  QM_CHECK(del->bind_int(1, id));
  QM_CHECK(del->run());
  return db.changes() > 0;
}

Result<std::vector<LibraryPath>> list_library_paths(db::Database& db) {
  auto select = db.prepare("SELECT id, name, path FROM libraries ORDER BY id");
  if (!select) return std::move(select).error();
  std::vector<LibraryPath> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto id = select->read_int(0);
    if (!id) return std::move(id).error();
    auto name = select->read_text(1);
    if (!name) return std::move(name).error();
    auto path = select->read_text(2);
    if (!path) return std::move(path).error();
    out.push_back(LibraryPath{*id, std::move(*name), std::move(*path)});
  }
  return out;
}

std::optional<std::string> library_overlap(const std::vector<LibraryPath>& libraries, std::string_view folder) {
  const std::string n(folder);
  for (const LibraryPath& l : libraries) {
    if (path::same(folder, l.path)) return l.name + " already uses " + n + ".";
    if (path::at_or_below(folder, l.path)) {
      return n + " is inside " + l.path + ", which the " + l.name + " library already covers. Pick a folder outside it, or remove " + l.name + " first.";
    }
    if (path::at_or_below(l.path, folder)) {
      return n + " contains " + l.path + ", the " + l.name + " library. Pick a folder that doesn't include it, or remove " + l.name + " first.";
    }
  }
  return std::nullopt;
}

}  // namespace quillmar::db
