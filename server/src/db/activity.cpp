#include "db/activity.h"

#include "db/row_reader.h"

namespace quillmar::db {

Status append_activity(Database& db, std::string_view kind, std::string_view message) {
  QM_ASSIGN_OR_RETURN(auto insert, db.prepare("INSERT INTO activity (kind, message) VALUES (?1, ?2)"));
  QM_CHECK(insert.bind_text(1, kind));
  QM_CHECK(insert.bind_text(2, message));
  QM_CHECK(insert.run());
  // Ids only grow and entries only leave from the old end, so the ids within
  // ACTIVITY_KEPT of the newest are exactly the newest entries.
  QM_ASSIGN_OR_RETURN(auto prune, db.prepare("DELETE FROM activity WHERE id <= (SELECT MAX(id) FROM activity) - ?1"));
  QM_CHECK(prune.bind_int(1, ACTIVITY_KEPT));
  return prune.run();
}

Result<ActivityEntry> read_activity_row(const Statement& row) {
  ActivityEntry entry;
  RowReader read(row);
  read(entry.id)(entry.at)(entry.kind)(entry.message);
  QM_CHECK(std::move(read).status());
  return entry;
}

Result<std::vector<ActivityEntry>> newest_activity(Database& db, int64_t limit) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT id, at, kind, message FROM activity ORDER BY id DESC LIMIT ?1"));
  QM_CHECK(stmt.bind_int(1, limit));
  std::vector<ActivityEntry> entries;
  while (true) {
    QM_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto entry, read_activity_row(stmt));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quillmar::db
