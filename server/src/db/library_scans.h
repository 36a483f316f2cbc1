// The SQL of the `library_scans` table: one row per library holding its most
// recent scan, running (finished_at, report and error NULL), finished
// (report set) or failed (error set).
//
// Every function uses the connection its caller holds under the database mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_value.h"
#include "db/database.h"

namespace quillmar::db {

// The latest scan of a library.
struct LastScan {
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  // The stored report parsed as JSON (any JSON value); absent when NULL or
  // not JSON, as after a failed scan.
  std::optional<json::Value> report;
  std::optional<std::string> error;
};

// A library's folder, the sum of its items' sizes and its latest scan.
struct LibraryScanStatus {
  std::string path;
  int64_t size = 0;
  std::optional<LastScan> last_scan;  // absent when never scanned
};

// The status of library `id`, nothing when there is no such library, or the
// database error.
Result<std::optional<LibraryScanStatus>> library_scan_status(db::Database& db, int64_t id);

// The `report` column's text as JSON: nothing for NULL or text that isn't JSON.
std::optional<json::Value> read_stored_report(const std::optional<std::string>& text);

// Marks the library's scan as running since `started_at`, clearing the
// previous outcome. For an id that names no library this is the database's
// foreign-key error.
Status start_scan_row(db::Database& db, int64_t library_id, int64_t started_at);

// Ends the running scan: `report` set for a finished scan, `error` for a failed one.
Status finish_scan_row(db::Database& db, int64_t library_id, int64_t finished_at,
                       const std::optional<std::string>& report, const std::optional<std::string>& error);

}  // namespace quillmar::db
