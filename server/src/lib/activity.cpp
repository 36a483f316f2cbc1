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

Task<void> log_activity(AppState& state, std::string kind, std::string message) {
  co_await with_database(state, [&](db::Database& db) { record_activity_in(db, kind, message); });
}

}  // namespace quillmar::lib
