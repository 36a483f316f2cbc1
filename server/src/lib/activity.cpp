#include "lib/activity.h"

#include "core/log.h"
#include "lib/db_section.h"

namespace quillmar::lib {

namespace {

Status append_and_prune(db::Database& db, std::string_view kind, std::string_view message) {
  auto insert = db.prepare("INSERT INTO activity (kind, message) VALUES (?1, ?2)");
  if (!insert) return std::move(insert).error();
  QM_CHECK(insert->bind_text(1, kind));
  QM_CHECK(insert->bind_text(2, message));
  QM_CHECK(insert->run());
  // Ids only grow and entries only leave from the old end, so the ids within
  // ACTIVITY_KEPT of the newest are exactly the newest entries.
  auto prune = db.prepare("DELETE FROM activity WHERE id <= (SELECT MAX(id) FROM activity) - ?1");
  if (!prune) return std::move(prune).error();
  QM_CHECK(prune->bind_int(1, ACTIVITY_KEPT));
  return prune->run();
}

}  // namespace

void record_activity_in(db::Database& db, std::string_view kind, std::string_view message) {
  Status done = append_and_prune(db, kind, message);
  // Logged while the mutex is held, so the line follows the failed attempt.
  if (!done) log::warn(log::MAIN, "couldn't record activity: " + done.error().to_string());
}

void record_activity(AppState& state, std::string_view kind, std::string_view message) {
  auto db = state.database.lock();
  record_activity_in(*db, kind, message);
}

Result<ActivityEntry> read_activity_row(const db::Statement& row) {
  ActivityEntry entry;
  auto id = row.read_int(0);
  if (!id) return std::move(id).error();
  auto at = row.read_int(1);
  if (!at) return std::move(at).error();
  auto kind = row.read_text(2);
  if (!kind) return std::move(kind).error();
  auto message = row.read_text(3);
  if (!message) return std::move(message).error();
  return ActivityEntry{*id, *at, std::move(*kind), std::move(*message)};
}

Result<std::vector<ActivityEntry>> newest_activity(db::Database& db, int64_t limit) {
  auto stmt = db.prepare("SELECT id, at, kind, message FROM activity ORDER BY id DESC LIMIT ?1");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_int(1, limit));
  std::vector<ActivityEntry> entries;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto entry = read_activity_row(*stmt);
    if (!entry) return std::move(entry).error();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Task<void> log_activity(AppState& state, std::string kind, std::string message) {
  co_await with_database(state, [&](db::Database& db) { record_activity_in(db, kind, message); });
}

}  // namespace quillmar::lib
