#include "routes/system.h"

#include "routes/extract.h"
#include "routes/roles.h"
#include "sessions/sessions.h"
#include "shared/app_state.h"
#include "shared/link.h"
#include "shared/version_check.h"
#include "system/host.h"
#include "system/host_info.h"

namespace quillmar::routes {

namespace {

// What one blocking job gathers from the machine.
struct HostFacts {
  system::HostInfo host;
  std::string service_user;
  std::optional<system::DiskSpace> data_space;
};

// Members "install", "data_dir", "bind" and "relay_forced_off", in that order.
Status write_config_fields(json::Value& object, const shared::SystemConfig& config) {
  system::write_install_field(object, config.install);
  QM_CHECK(system::write_data_dir_field(object, config.data_dir));
  object["bind"] = config.bind;
  object["relay_forced_off"] = config.relay_forced_off;
  return ok_status();
}

}  // namespace

Task<http::Response> get_system(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  if (!is_owner_or_manager(user)) co_return ctx.error(owner_or_manager_only());
  shared::AppState& state = ctx.state();

  const shared::SystemConfig config = *state.system_config.read();

  // The host's files, the search path, /etc/passwd and the file system of
  // the data directory are all read off the I/O threads.
  HostFacts facts = co_await run_blocking([&config] {
    HostFacts gathered;
    gathered.host = system::collect_host_info();
    gathered.service_user = system::service_user_name();
    gathered.data_space = system::disk_space(config.data_dir);
    return gathered;
  });

  const std::string name = state.server_info.read()->name;
  const std::optional<std::string> latest = *state.latest_version.read();
  const bool update = shared::update_available(state).has_value();
  const bool linked = shared::is_linked(state);
  const bool relay_enabled = state.relay_enabled.load() && !config.relay_forced_off;
  const bool relay_connected = state.relay_connected.load();
  // The snapshot purges idle sessions first; only its count is shown.
  const size_t streams = sessions::snapshot_sessions(state.sessions, shared::unix_now()).size();

  json::Value info = json::Value::object();
  info["name"] = name;
  info["version"] = std::string(shared::RUNNING_VERSION);
  info["latest_version"] = latest ? json::Value(*latest) : json::Value(nullptr);
  info["update_available"] = update;
  Status written = write_config_fields(info, config);
  if (!written) co_return api::plain_text(500, written.error().to_string());
  info["service_user"] = facts.service_user;
  info["started_at"] = state.started_at;
  info["linked"] = linked;
  info["relay_enabled"] = relay_enabled;
  info["relay_connected"] = relay_connected;
  system::write_host_info(info, facts.host);
  system::write_disk_space(info, "data_space", facts.data_space);
  info["streams"] = static_cast<uint64_t>(streams);
  co_return api::json_answer(info);
}

}  // namespace quillmar::routes
