// The activity log: the owner's short history of what happened on the server.
//
// Recording is best effort: a failure becomes one WARN line and never reaches
// the caller. Safe from any thread; takes the database mutex itself, so call
// it after releasing yours (the mutex is not re-entrant).
#pragma once

#include <string_view>

#include "lib/state.h"

namespace quillmar::lib {

// How many entries the log keeps: the newest.
inline constexpr int64_t ACTIVITY_KEPT = 1000;

// Appends an entry of `kind` ("server", "people", "play", "library", "scan",
// "problem") with `message`, stored as given, and drops all but the newest
// ACTIVITY_KEPT entries. Never write a secret into `message`.
void record_activity(AppState& state, std::string_view kind, std::string_view message);

}  // namespace quillmar::lib
