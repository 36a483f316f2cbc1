// The activity table: the owner's short history of what happened on the
// server. Every function runs on the connection its caller holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "db/database.h"

namespace quillmar::db {

// How many entries the table keeps: the newest.
inline constexpr int64_t ACTIVITY_KEPT = 1000;

// Appends an entry of `kind` with `message`, stored as given, then drops all
// but the newest ACTIVITY_KEPT entries.
Status append_activity(Database& db, std::string_view kind, std::string_view message);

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
Result<ActivityEntry> read_activity_row(const Statement& row);

// The newest `limit` entries, newest (highest id) first. Errors: the
// database error; no partial list.
Result<std::vector<ActivityEntry>> newest_activity(Database& db, int64_t limit);

}  // namespace quillmar::db
