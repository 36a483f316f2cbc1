#include "main/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api/router.h"
#include "core/env.h"
#include "core/log.h"
#include "http/server.h"
#include "lib/activity.h"
#include "db/database.h"
#include "lib/db_section.h"
#include "db/libraries.h"
#include "lib/link.h"
#include "lib/settings.h"
#include "lib/state.h"
#include "lib/version.h"
#include "main/addresses.h"
#include "main/config.h"
#include "main/console.h"
#include "routes/routes.h"
#include "routes/web.h"
#include "scan/timer.h"
#include "setup/claim.h"
#include "setup/report.h"
#include "system/host.h"
#include "system/open_file_limit.h"
#include "tessary/client.h"
#include "tunnel/supervisor.h"

namespace quillmar::startup {

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` and its missing parents; gives the errno of the failure, or 0.
int make_dirs(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      int perr = make_dirs(parent.substr(0, slash));
      if (perr != 0) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  if (is_dir(path)) return 0;
  return err;
}

// The data directory made absolute with every link resolved, or as given.
std::string canonical_dir(const std::string& dir) {
  char buf[PATH_MAX];
  if (!dir.empty() && ::realpath(dir.c_str(), buf) != nullptr) return buf;
  return dir;
}

}  // namespace

Status create_data_dir(const std::string& dir) {
  if (dir.empty()) return ok_status();
  int err = make_dirs(dir);
  if (err != 0) return Error::os(err).context("creating " + dir);
  return ok_status();
}

Task<Status> async_main() {
  // 1. Logging comes first; nothing is logged before it.
  log::init();
  system::raise_open_file_limit();

  // 2. First configuration.
  config::Config cfg = config::read_config();
#ifdef QUILLMAR_TEST_HOOKS
  // Test builds only: end-to-end tests point the host files at fixtures.
  if (auto root = env::get("QUILLMAR_TEST_HOST_ROOT")) system::set_host_root(*root);
#endif

  // 3. Data directory.
  QM_CO_CHECK(create_data_dir(cfg.data_dir));

  // 4. Database, with the schema.
  QM_CO_ASSIGN_OR_RETURN(db::Database database, db::open_database(cfg.data_dir));

  // 5. Server name. The stored setting is read in every case.
  QM_CO_ASSIGN_OR_RETURN(auto stored_name, db::get_setting(database, "name"));
  std::string name = choose_server_name(env::get("QUILLMAR_NAME"), stored_name, env::get("HOSTNAME"),
                                        system::read_host_text("/etc/hostname"));

  // 6. Advertised addresses.
  std::vector<std::string> addresses = advertised_addresses(cfg.bind, env::get("QUILLMAR_ADVERTISE_URLS"));

  // 7. Libraries named in the environment: all are parsed before any is written.
  QM_CO_ASSIGN_OR_RETURN(auto entries, config::parse_library_list(env::get("QUILLMAR_LIBRARIES").value_or("")));
  for (const auto& e : entries) {
    auto id = db::upsert_library(database, e.name, e.kind, e.path);
    if (!id) co_return std::move(id).error();
  }
  if (entries.empty()) {
    log::info(log::MAIN, "no libraries set in QUILLMAR_LIBRARIES; add them in the web app");
  }

  // 8. Relay switch.
  const bool relay_forced_off = env::is_off("QUILLMAR_RELAY");

  // 9. Account-service client.
  auto built_client = tessary::build_account_clients(cfg.tessary_url + "/api/v1");
  if (!built_client) co_return std::move(built_client).error().context("building HTTP client");
  std::shared_ptr<tessary::TessaryClient> client = std::move(built_client).value();

  // 10. Shared state; the connection is reached only through it from here on.
  QM_CO_ASSIGN_OR_RETURN(std::shared_ptr<lib::AppState> state,
                         lib::open_state(std::move(database), client, cfg.tessary_public_url, cfg.web_url));

  // 11. System configuration.
  {
    lib::SystemConfig sc;
    sc.data_dir = canonical_dir(cfg.data_dir);
    sc.bind = cfg.bind;
    sc.relay_forced_off = relay_forced_off;
    sc.install = system::install_kind();
    *state->system_config.write() = std::move(sc);
  }

  // 12. Name stored; it wins over the host name at every later start.
  Status named = co_await lib::with_database(
      *state, [&state, &name](db::Database& db) { return lib::set_server_name(db, *state, name); });
  QM_CO_CHECK(named);

  // 13. Start activity.
  lib::record_activity(*state, "server", "Quillmar 1.1.0 started");

  // 14. Server information.
  *state->server_info.write() = lib::ServerInfo{name, std::string(lib::RUNNING_VERSION), addresses};

  // 15. Claim with a start-up token; a linked server ignores it.
  std::string claim_token = env::get("QUILLMAR_CLAIM_TOKEN").value_or("");
  co_await setup::startup_claim(state, std::move(claim_token));

  // 16. Background tasks, for the life of the process.
  spawn_detached(setup::heartbeat_loop(state));
  spawn_detached(scan::scan_timer_loop(state));

  // 17. Listener.
  auto listener = co_await http::bind_listener(cfg.bind);
  if (!listener) co_return std::move(listener).error().context("binding " + cfg.bind);

  // 18. Console guidance, judged after any start-up claim.
  const bool linked = lib::is_linked(*state);
  print_listening(cfg.bind, linked);
  if (!linked) {
    const bool in_container = system::host_file_exists("/.dockerenv");
    print_setup_banner(cfg.bind, addresses, in_container);
    open_browser(config::local_url(cfg.bind), in_container);
  }

  // 19. Router: the API plus the web app.
  QM_CO_ASSIGN_OR_RETURN(auto api, routes::api_router(state, cfg.web_origins));
  http::Handler local = api::local_router(std::move(api), routes::web_router(state));

  // 20. Relay.
  if (relay_forced_off) {
    log::info(log::MAIN, "relay turned off; apps can only reach this server directly");
  } else {
    QM_CO_ASSIGN_OR_RETURN(auto relay, routes::api_router(state, cfg.web_origins));
    spawn_detached(tunnel::relay_supervisor(state, std::move(relay)));
  }

  // 21. Serving, until the process ends.
  co_await http::serve(std::move(listener).value(), std::move(local));
  co_return ok_status();
}

}  // namespace quillmar::startup
