// The scan job: one walk of one library with everything around it.
//
// The job keeps two scans of one library from overlapping (the shared
// state's `scanning` set), marks the library's scan row as running and then
// finished or failed, logs the outcome and records an activity entry when
// the catalogue changed or problems are new. It is started by the scan
// route (which waits for the report), after a library is created (nobody
// waits) and by the timed scan (`scan_all_libraries`, one library after
// another).
//
// Blocking and long: run it on the blocking pool. The database mutex is
// taken per step and released before activity is recorded; the `scanning`
// mutex is held only to test, add or remove an id, never together with the
// database mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_value.h"
#include "scan/report.h"
#include "scan/walk.h"
#include "shared/app_state.h"

namespace quillmar::scan {

// "this library is already being scanned".
inline constexpr std::string_view ALREADY_SCANNING = "this library is already being scanned";

// Scans library `library_id` and gives the walk's report, or an error:
// ALREADY_SCANNING while another job of this library runs (nothing else
// happens then), a database error (for an id that names no library, the
// foreign-key error of the scan row), or the walk's error (stored with the
// scan row and recorded as a "problem" entry). The library is in the
// `scanning` set from the start to the end of the job, whatever the outcome.
Result<ScanReport> run_library_scan(shared::AppState& state, int64_t library_id);

// The same walking with `probe` and `list` (tests).
Result<ScanReport> run_library_scan_with(shared::AppState& state, int64_t library_id, const Prober& probe,
                                         const ListFolder& list);

// Takes the id out of the `scanning` set.
void end_scanning(shared::AppState& state, int64_t library_id);

// True when `previous` is an object whose "skipped" and "unreadable" are
// non-negative integers equal to these counts.
bool same_problems_as_before(uint64_t skipped, uint64_t unreadable, const json::Value& previous);

// Whether a finished scan gets an activity entry, and its kind: "scan", or
// "problem" when something couldn't be read. Nothing when the scan changed
// nothing and met the same problems as the finished scan before it.
std::optional<std::string_view> scan_activity_kind(const ScanReport& report,
                                                   const std::optional<json::Value>& previous);

// "Scanned {name}: 3 added or updated, 1 couldn't be read": the parts whose
// counts are above 0.
std::string scanned_message(std::string_view library_name, const ScanReport& report);

// Every library in id order, one after another; every outcome is dropped.
void scan_all_libraries(shared::AppState& state);

// INFO "scan finished" library={id} r={report's debug form}.
void log_scan_finished(int64_t library_id, const ScanReport& report);
// ERROR "scan failed: {error}" library={id}.
void log_scan_failed(int64_t library_id, const Error& error);

}  // namespace quillmar::scan
