#include "lib/activity.h"

#include "core/log.h"
#include "lib/db_section.h"

namespace quillmar::lib {

void record_activity_in(db::Database& db, std::string_view kind, std::string_view message) {
  Status done = db::append_activity(db, kind, message);
  // Logged while the mutex is held, so the line follows the failed attempt.
  if (!done) log::warn(log::MAIN, "couldn't record activity: " + done.error().to_string());
}

void record_activity(AppState& state, std::string_view kind, std::string_view message) {
  db::with_database_blocking(state.database, [&](db::Database& db) { record_activity_in(db, kind, message); });
}

Task<void> log_activity(AppState& state, std::string kind, std::string message) {
  co_await with_database(state, [&](db::Database& db) { record_activity_in(db, kind, message); });
}

}  // namespace quillmar::lib
