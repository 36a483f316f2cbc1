/*
 * Keeps settings as text rows, with typed rules layered over one read and one upsert. Changes that
 * also live in the shared state are written to the table first and copied to memory only once that
 * succeeded, so the two don't part on a failed write.
 */
#include "lib/settings.h"

#include "core/number.h"

namespace quillmar::lib {

namespace {
constexpr int64_t DEFAULT_SCAN_INTERVAL_MINUTES = 60;
}

Result<std::optional<std::string>> get_setting(db::Database& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_text(1, key));
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // No row is a success with nothing in it, distinct from a stored empty text.
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->read_text(0);
  if (!value) return std::move(value).error();
  return std::optional<std::string>{std::move(*value)};
}

Status set_setting(db::Database& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_text(1, key));
  QM_CHECK(stmt->bind_text(2, value));
  return stmt->run();
}

Status set_server_name(db::Database& db, AppState& state, std::string name) {
  QM_CHECK(set_setting(db, "name", name));
  state.server_info.write()->name = std::move(name);
  return ok_status();
}

Status set_relay_enabled(AppState& state, bool enabled) {
  {
    // The lock ends with this block, so waiters are woken after the mutex is free.
    auto db = state.database.lock();
    QM_CHECK(set_setting(*db, "relay", enabled ? "on" : "off"));
  }
  // The flag first, so a woken supervisor reads the new value.
  state.relay_enabled.store(enabled);
  state.relay_changed.notify_waiters();
  return ok_status();
}

Result<int64_t> read_scan_interval(db::Database& db) {
  auto stored = get_setting(db, "scan_interval_minutes");
  if (!stored) return std::move(stored).error();
  if (!*stored) return DEFAULT_SCAN_INTERVAL_MINUTES;
  // Only missing or unparsable text falls back: "90" gives 90, "1h" gives 60, while a failed read
  // was returned above.
  return number::parse_i64(**stored).value_or(DEFAULT_SCAN_INTERVAL_MINUTES);
}

}  // namespace quillmar::lib
