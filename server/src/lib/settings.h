// The settings table: one text value per key.
//
// Keys: ticket_key, server_id, tessary_keys, server_secret (secrets:
// ticket_key and server_secret never reach an answer, a log line or an
// activity entry), relay, name, scan_interval_minutes. No key is ever deleted.
//
// The functions taking a Database use the connection their caller holds (a
// section of `with_database`, or the start-up's own connection); those taking
// only the state lock the database themselves, so call them without it.
// Lock order: the database mutex first, then the state's memory locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "lib/database.h"
#include "lib/state.h"

namespace quillmar::lib {

// The stored value; nothing when the key was never written.
Result<std::optional<std::string>> get_setting(db::Database& db, std::string_view key);

// The one write of a setting anywhere in the server: an upsert.
Status set_setting(db::Database& db, std::string_view key, std::string_view value);

// Stores `name` exactly as given, then puts it into `server_info`. A failed
// write changes nothing in memory.
Status set_server_name(db::Database& db, AppState& state, std::string name);

// Stores "on" or "off", then sets `relay_enabled` and wakes every waiter of
// `relay_changed`. A failed write changes nothing in memory and wakes nobody.
Status set_relay_enabled(AppState& state, bool enabled);

// Minutes between timed scans (0: off). A stored value that isn't a strict
// signed 64-bit decimal integer, or no value, reads as 60. Errors: the
// database error (the API turns it into its internal error).
Result<int64_t> read_scan_interval(db::Database& db);

}  // namespace quillmar::lib
