#include "db/library_scans.h"

namespace quillmar::db {

Result<std::optional<LibraryScanStatus>> library_scan_status(db::Database& db, int64_t id) {
  auto stmt = db.prepare(
      "SELECT l.path, COALESCE((SELECT SUM(size_bytes) FROM items WHERE library_id = l.id), 0),\n"
      "s.started_at, s.finished_at, s.report, s.error\n"
      "FROM libraries l LEFT JOIN library_scans s ON s.library_id = l.id WHERE l.id = ?1");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_int(1, id));
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<LibraryScanStatus>{};

  LibraryScanStatus status;
  auto path = stmt->read_text(0);
  if (!path) return std::move(path).error();
  status.path = std::move(*path);
  auto size = stmt->read_int(1);
  if (!size) return std::move(size).error();
  status.size = *size;
  auto started_at = stmt->read_optional_int(2);
  if (!started_at) return std::move(started_at).error();
  if (*started_at) {
    LastScan last;
    last.started_at = **started_at;
    auto finished_at = stmt->read_optional_int(3);
    if (!finished_at) return std::move(finished_at).error();
    last.finished_at = *finished_at;
    auto report = stmt->read_optional_text(4);
    if (!report) return std::move(report).error();
    last.report = read_stored_report(*report);
    auto error = stmt->read_optional_text(5);
    if (!error) return std::move(error).error();
    last.error = std::move(*error);
    status.last_scan = std::move(last);
  }
  return std::optional<LibraryScanStatus>{std::move(status)};
}

std::optional<json::Value> read_stored_report(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json::Value value = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Status start_scan_row(db::Database& db, int64_t library_id, int64_t started_at) {
  auto stmt = db.prepare(
      "INSERT INTO library_scans (library_id, started_at) VALUES (?1, ?2)\n"
      "ON CONFLICT(library_id) DO UPDATE SET started_at = excluded.started_at,\n"
      "finished_at = NULL, report = NULL, error = NULL");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_int(1, library_id));
  QM_CHECK(stmt->bind_int(2, started_at));
  return stmt->run();
}

Status finish_scan_row(db::Database& db, int64_t library_id, int64_t finished_at,
                       const std::optional<std::string>& report, const std::optional<std::string>& error) {
  auto stmt = db.prepare("UPDATE library_scans SET finished_at = ?2, report = ?3, error = ?4 WHERE library_id = ?1");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_int(1, library_id));
  QM_CHECK(stmt->bind_int(2, finished_at));
  QM_CHECK(stmt->bind_optional_text(3, report));
  QM_CHECK(stmt->bind_optional_text(4, error));
  return stmt->run();
}

}  // namespace quillmar::db
