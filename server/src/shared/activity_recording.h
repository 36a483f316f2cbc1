// The activity log: the owner's short history of what happened on the server.
//
// An entry is recorded inside a database section (db/section.h,
// shared/state_sections.h), on the connection its caller holds, so it goes in with
// the change it tells of. Recording is best effort: a failure becomes one
// WARN line and never reaches the caller.
#pragma once

#include <string_view>

#include "db/activity.h"
#include "db/database.h"

namespace quillmar::shared {

// Appends an entry of `kind` ("server", "people", "play", "library", "scan",
// "problem") with `message`, stored as given, and drops all but the newest
// db::ACTIVITY_KEPT entries. Never write a secret into `message`. A failure
// logs "couldn't record activity: {error}" at WARN.
void record_activity(db::Database& db, std::string_view kind, std::string_view message);

}  // namespace quillmar::shared
