// The activity log: the owner's short history of what happened on the server.
//
// Recording is best effort: a failure becomes one WARN line and never reaches
// the caller. Safe from any thread; takes the database mutex itself, so call
// it after releasing yours (the mutex is not re-entrant).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "lib/database.h"
#include "lib/state.h"

namespace quillmar::lib {

// How many entries the log keeps: the newest.
inline constexpr int64_t ACTIVITY_KEPT = 1000;

// Appends an entry of `kind` ("server", "people", "play", "library", "scan",
// "problem") with `message`, stored as given, and drops all but the newest
// ACTIVITY_KEPT entries. Never write a secret into `message`.
// Blocking: call it from the blocking pool only (a scan), never on an I/O thread.
void record_activity(AppState& state, std::string_view kind, std::string_view message);

// The same inside a database section (`with_database`), on the connection the
// caller holds.
void record_activity_in(db::Database& db, std::string_view kind, std::string_view message);

// The same from a task: runs as its own database section.
Task<void> log_activity(AppState& state, std::string kind, std::string message);

// One entry as the activity list answers it.
struct ActivityEntry {
  int64_t id = 0;
  int64_t at = 0;  // Unix seconds
  std::string kind;
  std::string message;
};

inline auto json_record(json::Tag<ActivityEntry>) {
  return json::record<ActivityEntry>("ActivityEntry", json::field("id", &ActivityEntry::id),
                                     json::field("at", &ActivityEntry::at), json::field("kind", &ActivityEntry::kind),
                                     json::field("message", &ActivityEntry::message));
}

// An entry from the columns id, at, kind, message of the current row.
Result<ActivityEntry> read_activity_row(const db::Statement& row);

// The newest `limit` entries, newest (highest id) first; the caller holds
// the connection. Errors: the database error; no partial list.
Result<std::vector<ActivityEntry>> newest_activity(db::Database& db, int64_t limit);

}  // namespace quillmar::lib
