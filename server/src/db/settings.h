// The settings table: one text value per key.
//
// Keys: ticket_key, server_id, tessary_keys, server_secret (secrets:
// ticket_key and server_secret never reach an answer, a log line or an
// activity entry), relay, name, scan_interval_minutes. No key is ever deleted.
// Both functions run on the connection their caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/database.h"

namespace quillmar::db {

// The stored value; nothing when the key was never written.
Result<std::optional<std::string>> get_setting(Database& db, std::string_view key);

// The one write of a setting anywhere in the server: an upsert.
Status set_setting(Database& db, std::string_view key, std::string_view value);

}  // namespace quillmar::db
