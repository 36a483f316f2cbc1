/*
 * Reads and changes the server's settings, which are spread over the configuration, the server
 * info, the relay flag and the database. A change passes refusal_of as a whole before the first
 * write, then each setting is stored in its own section and adds a phrase to a list. That list
 * becomes a single activity entry. Both handlers answer through settings_view and
 * write_settings_json, so a change answers in the same shape as a read.
 */
#include "routes/settings.h"

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "routes/extract.h"
#include "routes/roles.h"
#include "setup/report.h"
#include "shared/activity_recording.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"
#include "shared/typed_settings.h"
#include "system/host.h"

namespace quillmar::routes {

namespace {

constexpr int64_t MIN_SCAN_INTERVAL_MINUTES = 5;
// 10080 minutes, one week.
constexpr int64_t MAX_SCAN_INTERVAL_MINUTES = 7 * 24 * 60;
// Counted in code points after trimming, not in bytes: 64 letters of two bytes each still fit.
constexpr size_t MAX_NAME_CHARACTERS = 64;

// A member missing from the body stays empty and leaves its setting alone, so a body with no
// members writes nothing and answers the current view.
struct SettingsChange {
  std::optional<std::string> name;
  std::optional<int64_t> scan_interval_minutes;
  std::optional<bool> relay_enabled;
};

auto json_record(json::Tag<SettingsChange>) {
  return json::record<SettingsChange>("SettingsChange", json::field("name", &SettingsChange::name),
                                      json::field("scan_interval_minutes", &SettingsChange::scan_interval_minutes),
                                      json::field("relay_enabled", &SettingsChange::relay_enabled))
      .objects_only();
}

struct SettingsView {
  std::string name;
  int64_t scan_interval_minutes = 0;
  bool relay_enabled = false;
  bool relay_forced_off = false;
  std::string bind;
  std::string data_dir;
  shared::InstallKind install = shared::InstallKind::Binary;
};

// The current settings; the database error of reading the interval.
Task<Result<SettingsView>> settings_view(shared::AppState& state) {
  SettingsView view;
  {
    // The inner block releases this read guard before the co_await below; otherwise it would be
    // held while the task is suspended.
    auto config = state.system_config.read();
    view.relay_forced_off = config->relay_forced_off;
    view.bind = config->bind;
    view.data_dir = config->data_dir;
    view.install = config->install;
  }
  view.name = state.server_info.read()->name;
  QM_CO_ASSIGN_OR_RETURN(view.scan_interval_minutes, co_await shared::with_database(state, [](db::Database& db) {
                           return shared::read_scan_interval(db);
                         }));
  // Reports the effective state: with the switch on but the relay forced off by the configuration,
  // this is false.
  view.relay_enabled = state.relay_enabled.load() && !view.relay_forced_off;
  co_return view;
}

// The view as JSON, or the answer of its failure: 500 "internal", or 500 in
// plain text when the data directory's path isn't valid UTF-8.
http::Response write_settings_json(const api::ApiContext& ctx, Result<SettingsView> view) {
  if (!view) return ctx.error(api::ApiError::internal(std::move(view).error()));
  json::Value object = json::Value::object();
  object["name"] = view->name;
  object["scan_interval_minutes"] = view->scan_interval_minutes;
  object["relay_enabled"] = view->relay_enabled;
  object["relay_forced_off"] = view->relay_forced_off;
  object["bind"] = view->bind;
  Status written = system::write_data_dir_field(object, view->data_dir);
  if (!written) return api::plain_text(500, written.error().to_string());
  system::write_install_field(object, view->install);
  return api::json_answer(object);
}

// The first check the change fails, or nothing. Reads nothing but the
// configuration; writes nothing.
std::optional<api::ApiError> refusal_of(shared::AppState& state, const SettingsChange& change) {
  if (auto minutes = change.scan_interval_minutes) {
    // Zero turns timed scans off and is accepted apart from the range: 0, 5 and 10080 pass, while
    // -1, 4 and 10081 are refused.
    const bool off = *minutes == 0;
    const bool in_range = *minutes >= MIN_SCAN_INTERVAL_MINUTES && *minutes <= MAX_SCAN_INTERVAL_MINUTES;
    if (!off && !in_range) {
      return api::ApiError::bad_request("scan every 5 minutes to once a week, or turn timed scans off");
    }
  }
  if (change.name) {
    std::string_view trimmed = text::trim(*change.name);
    if (trimmed.empty() || text::code_point_count(trimmed) > MAX_NAME_CHARACTERS) {
      return api::ApiError::bad_request("server names are 1 to 64 characters");
    }
  }
  // An absent member compares unequal to true, so this refuses just an explicit switch-on.
  // Switching off is allowed even while the relay is forced off.
  if (change.relay_enabled == true && state.system_config.read()->relay_forced_off) {
    return api::ApiError::bad_request("the relay is turned off in this server's configuration (QUILLMAR_RELAY=off)");
  }
  return std::nullopt;
}

// "alice renamed the server to Den, turned the relay off." from the caller's
// name and the change texts: one full stop at the end, whatever the last
// text ended in.
std::string activity_message(const std::string& username, const std::vector<std::string>& changes) {
  std::string message = username + " ";
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) message += ", ";
    message += changes[i];
  }
  while (!message.empty() && message.back() == '.') message.pop_back();
  // A rename to "Den Inc." as the last change gives "alice renamed the server to Den Inc." with
  // one stop, not two.
  message += '.';
  return message;
}

}  // namespace

Task<http::Response> get_settings(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  // The interval, the bind address and the data directory are in the view, so managers are refused
  // here too.
  if (!is_owner(user)) co_return ctx.error(owner_only());
  co_return write_settings_json(ctx, co_await settings_view(ctx.state()));
}

Task<http::Response> update_settings(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(change, co_await ctx.json_body<SettingsChange>());
  if (!is_owner(user)) co_return ctx.error(owner_only());
  shared::AppState& state = ctx.state();
  if (auto refused = refusal_of(state, change)) co_return ctx.error(std::move(*refused));

  std::vector<std::string> changes;

  if (change.name) {
    std::string name(text::trim(*change.name));
    // Compared after trimming, so " Den " on a server named "Den" is no change: nothing is stored,
    // logged or reported.
    const bool same = state.server_info.read()->name == name;
    if (!same) {
      Status stored = co_await shared::with_database(
          state, [&state, &name](db::Database& db) { return shared::set_server_name(db, state, name); });
      if (!stored) co_return ctx.error(api::ApiError::internal(std::move(stored).error()));
      changes.push_back("renamed the server to " + name);
      setup::spawn_settings_report(ctx.state_ptr());
    }
  }

  // The interval isn't compared with the stored one, so sending the same value again writes it and
  // logs it once more.
  if (auto minutes = change.scan_interval_minutes) {
    const std::string value = std::to_string(*minutes);
    Status stored = co_await shared::with_database(
        state, [&value](db::Database& db) { return db::set_setting(db, "scan_interval_minutes", value); });
    if (!stored) co_return ctx.error(api::ApiError::internal(std::move(stored).error()));
    // refusal_of has let through zero or 5 and above, so the else branch means exactly zero.
    if (*minutes > 0) {
      changes.push_back("set libraries to rescan every " + value + " minutes");
    } else {
      changes.push_back("turned timed library scans off");
    }
  }

  // Compares with the switch itself, not the effective state in the view, so a switch that is on
  // can be turned off while the relay is forced off.
  if (change.relay_enabled && *change.relay_enabled != state.relay_enabled.load()) {
    const bool on = *change.relay_enabled;
    Status stored = co_await shared::with_database(
        state, [&state, on](db::Database& db) { return shared::set_relay_enabled(db, state, on); });
    if (!stored) co_return ctx.error(api::ApiError::internal(std::move(stored).error()));
    changes.push_back(on ? "turned the relay on" : "turned the relay off");
  }

  if (!changes.empty()) {
    const std::string message = activity_message(user.username, changes);
    co_await shared::with_database(state,
                                   [&message](db::Database& db) { shared::record_activity(db, "server", message); });
  }

  // Reads everything again, so the answer shows the settings as they now stand, not an echo of the
  // body.
  co_return write_settings_json(ctx, co_await settings_view(state));
}

}  // namespace quillmar::routes
