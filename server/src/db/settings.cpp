/*
 * Reads and writes single text values by key, with each call preparing its own statement.
 */
#include "db/settings.h"

namespace quillmar::db {

Result<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT value FROM settings WHERE key = ?1"));
  QM_CHECK(stmt.bind_text(1, key));
  QM_ASSIGN_OR_RETURN(bool row, stmt.step());
  // A missing key gives an empty optional, while a stored empty string gives an optional that
  // holds "".
  if (!row) return std::optional<std::string>{};
  QM_ASSIGN_OR_RETURN(auto value, stmt.read_text(0));
  return std::optional<std::string>{std::move(value)};
}

Status set_setting(Database& db, std::string_view key, std::string_view value) {
  // The conflict clause replaces the value in place, so first and later writes take the same call.
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  QM_CHECK(stmt.bind_text(1, key));
  QM_CHECK(stmt.bind_text(2, value));
  return stmt.run();
}

}  // namespace quillmar::db
