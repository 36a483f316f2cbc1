/*
 * A setter writes its row first and touches the shared state only once `QM_CHECK` has let the
 * write through, while the scan interval has no copy in memory and is read from the table on every
 * call.
 */
#include "shared/typed_settings.h"

#include "core/number.h"

namespace quillmar::shared {

namespace {
constexpr int64_t DEFAULT_SCAN_INTERVAL_MINUTES = 60;
}

Status set_server_name(db::Database& db, AppState& state, std::string name) {
  QM_CHECK(db::set_setting(db, "name", name));
  state.server_info.write()->name = std::move(name);
  return ok_status();
}

Status set_relay_enabled(db::Database& db, AppState& state, bool enabled) {
  QM_CHECK(db::set_setting(db, "relay", enabled ? "on" : "off"));
  // The flag first, so a woken supervisor reads the new value.
  state.relay_enabled.store(enabled);
  state.relay_changed.notify_waiters();
  return ok_status();
}

Result<int64_t> read_scan_interval(db::Database& db) {
  QM_ASSIGN_OR_RETURN(auto stored, db::get_setting(db, "scan_interval_minutes"));
  if (!stored) return DEFAULT_SCAN_INTERVAL_MINUTES;
  // A stored "0" parses and is returned as 0, whereas text such as "1h" falls back to 60.
  return number::parse_i64(*stored).value_or(DEFAULT_SCAN_INTERVAL_MINUTES);
}

}  // namespace quillmar::shared
