/*
 * Keeps one row per library for its latest scan and reads it back together with the library's
 * folder and total item size. start_scan_row opens the row or reuses it, finish_scan_row then
 * fills in the outcome, and library_scan_status can read it at either stage. The report is stored
 * as text and parsed only on reading.
 */
#include "db/library_scans.h"

#include "db/row_reader.h"

namespace quillmar::db {

Result<std::optional<LibraryScanStatus>> library_scan_status(db::Database& db, int64_t id) {
  // SUM over no items is NULL, which COALESCE turns into 0. The LEFT JOIN keeps a library that was
  // never scanned, with its four scan columns NULL.
  QM_ASSIGN_OR_RETURN(
      auto stmt, db.prepare("SELECT l.path, COALESCE((SELECT SUM(size_bytes) FROM items WHERE library_id = l.id), 0),\n"
                            "s.started_at, s.finished_at, s.report, s.error\n"
                            "FROM libraries l LEFT JOIN library_scans s ON s.library_id = l.id WHERE l.id = ?1"));
  QM_CHECK(stmt.bind_int(1, id));
  QM_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<LibraryScanStatus>{};

  LibraryScanStatus status;
  std::optional<int64_t> started_at;
  RowReader read(stmt);
  read(status.path)(status.size)(started_at);
  // A NULL started_at means there is no scan row, so last_scan stays absent and columns 3 to 5 are
  // left unread. An error inside this block still reaches the caller through status() below.
  if (read.ok() && started_at) {
    LastScan last;
    last.started_at = *started_at;
    std::optional<std::string> report;
    read(last.finished_at)(report)(last.error);
    last.report = read_stored_report(report);
    status.last_scan = std::move(last);
  }
  QM_CHECK(std::move(read).status());
  return std::optional<LibraryScanStatus>{std::move(status)};
}

std::optional<json::Value> read_stored_report(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value instead of a throw, so a
  // bad report doesn't fail the whole status.
  json::Value value = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Status start_scan_row(db::Database& db, int64_t library_id, int64_t started_at) {
  // The three NULLs matter on a rescan: without them the previous outcome would stand beside the
  // new started_at and the running scan would look finished.
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("INSERT INTO library_scans (library_id, started_at) VALUES (?1, ?2)\n"
                                            "ON CONFLICT(library_id) DO UPDATE SET started_at = excluded.started_at,\n"
                                            "finished_at = NULL, report = NULL, error = NULL"));
  QM_CHECK(stmt.bind_int(1, library_id));
  QM_CHECK(stmt.bind_int(2, started_at));
  return stmt.run();
}

Status finish_scan_row(db::Database& db, int64_t library_id, int64_t finished_at,
                       const std::optional<std::string>& report, const std::optional<std::string>& error) {
  // Updates only, so start_scan_row has to come first: with no row for the library, nothing is
  // recorded and the call still succeeds.
  QM_ASSIGN_OR_RETURN(
      auto stmt,
      db.prepare("UPDATE library_scans SET finished_at = ?2, report = ?3, error = ?4 WHERE library_id = ?1"));
  QM_CHECK(stmt.bind_int(1, library_id));
  QM_CHECK(stmt.bind_int(2, finished_at));
  QM_CHECK(stmt.bind_optional_text(3, report));
  QM_CHECK(stmt.bind_optional_text(4, error));
  return stmt.run();
}

}  // namespace quillmar::db
