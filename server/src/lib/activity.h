// The activity log: the owner's short history of what happened on the server.
//
// Recording is best effort: a failure becomes one WARN line and never reaches
// the caller. Safe from any thread; takes the database mutex itself, so call
// it after releasing yours (the mutex is not re-entrant).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/activity.h"
#include "lib/state.h"

namespace quillmar::lib {

// Appends an entry of `kind` ("server", "people", "play", "library", "scan",
// "problem") with `message`, stored as given, and drops all but the newest
// db::ACTIVITY_KEPT entries. Never write a secret into `message`.
// Blocking: call it from the blocking pool only (a scan), never on an I/O thread.
void record_activity(AppState& state, std::string_view kind, std::string_view message);

// The same inside a database section (`with_database`), on the connection the
// caller holds.
void record_activity_in(db::Database& db, std::string_view kind, std::string_view message);

// The same from a task: runs as its own database section.
Task<void> log_activity(AppState& state, std::string kind, std::string message);

}  // namespace quillmar::lib
