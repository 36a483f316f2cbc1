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

  auto select = db.prepare("SELECT id FROM libraries WHERE path = ?1");
  if (!select) return std::move(select).error();
  QM_CHECK(select->bind_text(1, path));
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error("no library with that path after its upsert");
  return select->read_int(0);
}

}  // namespace quillmar::lib
