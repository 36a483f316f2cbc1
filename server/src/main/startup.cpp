#include "main/startup.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "api/router.h"
#include "core/env.h"
#include "core/locked.h"
#include "core/log.h"
#include "db/database.h"
#include "db/libraries.h"
#include "db/section.h"
#include "db/settings.h"
#include "http/server.h"
#include "main/addresses.h"
#include "main/config.h"
#include "main/console.h"
#include "routes/routes.h"
#include "routes/web.h"
#include "scan/timer.h"
#include "setup/claim.h"
#include "setup/report.h"
#include "shared/activity_recording.h"
#include "shared/app_state.h"
#include "shared/link.h"
#include "shared/state_sections.h"
#include "shared/typed_settings.h"
#include "shared/version_check.h"
#include "system/host.h"
#include "system/open_file_limit.h"
#include "tessary/client.h"
#include "tunnel/supervisor.h"

namespace quillmar::startup {

namespace {

// The data directory made absolute with every link resolved, or as given.
std::string canonical_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  return ec ? dir : resolved.string();
}

}  // namespace

Status create_data_dir(const std::string& dir) {
  if (dir.empty()) return ok_status();
  const std::filesystem::path path(dir);
  std::error_code ec;
  // The last folder on its own: create_directories would call a file in its
  // place "not a directory", where mkdir says what it is, "file exists".
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (!ec) std::filesystem::create_directory(path, ec);
  if (ec) return Error::os(ec.value()).context("creating " + dir);
  return ok_status();
}

Task<Status> async_main() {
  // Before anything else, so that every later failure reaches the log.
  log::init();
  system::raise_open_file_limit();

  config::Config cfg = config::read_config();
  QM_CO_ASSIGN_OR_RETURN(http::FrontOptions front, config::read_front_options());
#ifdef QUILLMAR_TEST_HOOKS
  // Test builds only: end-to-end tests point the host files at fixtures.
  if (auto root = env::get("QUILLMAR_TEST_HOST_ROOT")) system::set_host_root(*root);
#endif

  QM_CO_CHECK(create_data_dir(cfg.data_dir));

  // The connection is used in sections from the first statement on, so no
  // SQLite call runs on this I/O thread; it moves into the state below.
  Locked<db::Database> database;
  QM_CO_CHECK(co_await db::with_database(database, [&cfg](db::Database& db) -> Status {
    QM_ASSIGN_OR_RETURN(db, db::open_database(cfg.data_dir));
    return ok_status();
  }));

  // The stored name is read even when QUILLMAR_NAME is set: it wins over the
  // host name.
  QM_CO_ASSIGN_OR_RETURN(auto stored_name, co_await db::with_database(
                                               database, [](db::Database& db) { return db::get_setting(db, "name"); }));
  std::string name = choose_server_name(env::get("QUILLMAR_NAME"), stored_name, env::get("HOSTNAME"),
                                        system::read_host_text("/etc/hostname"));

  std::vector<std::string> addresses = advertised_addresses(cfg.bind, env::get("QUILLMAR_ADVERTISE_URLS"));

  // All are parsed before any is written, so one bad entry stores none.
  QM_CO_ASSIGN_OR_RETURN(auto entries, config::parse_library_list(env::get("QUILLMAR_LIBRARIES").value_or("")));
  QM_CO_CHECK(co_await db::with_database(database, [&entries](db::Database& db) -> Status {
    for (const auto& e : entries) {
      QM_CHECK(db::upsert_library(db, e.name, e.kind, e.path));
    }
    return ok_status();
  }));
  if (entries.empty()) {
    log::info(log::MAIN, "no libraries set in QUILLMAR_LIBRARIES; add them in the web app");
  }

  const bool relay_forced_off = env::is_off("QUILLMAR_RELAY");

  auto built_client = tessary::build_account_clients(cfg.tessary_url + "/api/v1");
  if (!built_client) co_return std::move(built_client).error().context("building HTTP client");
  std::shared_ptr<tessary::TessaryClient> client = std::move(built_client).value();

  // From here on the connection is reached only through the state.
  QM_CO_ASSIGN_OR_RETURN(std::shared_ptr<shared::AppState> state,
                         co_await db::with_database(database, [&client, &cfg](db::Database& db) {
                           return shared::open_state(std::move(db), client, cfg.tessary_public_url, cfg.web_url);
                         }));

  {
    shared::SystemConfig sc;
    sc.data_dir = canonical_dir(cfg.data_dir);
    sc.bind = cfg.bind;
    sc.relay_forced_off = relay_forced_off;
    sc.install = system::install_kind();
    *state->system_config.write() = std::move(sc);
  }
  // Enforced where every stream registers, so the relay's count too.
  state->sessions.person_streams.set_limit(front.streams_per_person);

  // Bound before the start is recorded and the guidance printed: a server
  // that can't listen has not started, and shows no address to visit.
  auto listener = co_await http::bind_listener(cfg.bind);
  if (!listener) co_return std::move(listener).error().context("binding " + cfg.bind);

  // Stored, so that it wins over the host name at every later start.
  Status named = co_await shared::with_database(*state, [&state, &name](db::Database& db) -> Status {
    QM_CHECK(shared::set_server_name(db, *state, name));
    shared::record_activity(db, "server", "Quillmar " + std::string(shared::RUNNING_VERSION) + " started");
    return ok_status();
  });
  QM_CO_CHECK(named);

  *state->server_info.write() = shared::ServerInfo{name, std::string(shared::RUNNING_VERSION), addresses};

  // Before the console guidance, which depends on whether the server is linked.
  std::string claim_token = env::get("QUILLMAR_CLAIM_TOKEN").value_or("");
  co_await setup::startup_claim(state, std::move(claim_token));

  spawn_detached(setup::heartbeat_loop(state));
  spawn_detached(scan::scan_timer_loop(state));

  const bool linked = shared::is_linked(*state);
  print_listening(cfg.bind, linked);
  if (!linked) {
    const bool in_container = system::host_file_exists("/.dockerenv");
    print_setup_banner(cfg.bind, addresses, in_container);
    open_browser(config::local_url(cfg.bind), in_container);
  }

  QM_CO_ASSIGN_OR_RETURN(auto api, routes::api_router(state, cfg.web_origins));
  http::Handler local = api::local_router(std::move(api), routes::web_router(state));

  // The relay serves the API alone, without the web app.
  if (relay_forced_off) {
    log::info(log::MAIN, "relay turned off; apps can only reach this server directly");
  } else {
    QM_CO_ASSIGN_OR_RETURN(auto relay, routes::api_router(state, cfg.web_origins));
    spawn_detached(tunnel::relay_supervisor(state, std::move(relay)));
  }

  co_await http::serve(std::move(listener).value(), std::move(local), front);
  co_return ok_status();
}

}  // namespace quillmar::startup
