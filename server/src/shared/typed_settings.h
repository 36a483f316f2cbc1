// The settings the server reads as typed values, and those whose write also
// changes the shared state. The table itself is in db/settings.h.
//
// Each runs inside a database section (`with_database`), on the connection
// its caller holds. Lock order: the database mutex first, then the state's
// memory locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/settings.h"
#include "shared/app_state.h"

namespace quillmar::shared {

// Stores `name` exactly as given, then puts it into `server_info`. A failed
// write changes nothing in memory.
Status set_server_name(db::Database& db, AppState& state, std::string name);

// Stores "on" or "off", then sets `relay_enabled` and wakes every waiter of
// `relay_changed`. A failed write changes nothing in memory and wakes nobody.
Status set_relay_enabled(db::Database& db, AppState& state, bool enabled);

// Minutes between timed scans (0: off). A stored value that isn't a strict
// signed 64-bit decimal integer, or no value, reads as 60. Errors: the
// database error (the API turns it into its internal error).
Result<int64_t> read_scan_interval(db::Database& db);

}  // namespace quillmar::shared
