/*
 * Runs a report as a fixed sequence: key refresh, heartbeat, then a check of the released version
 * in the answer. An error ends the sequence, so a failed key fetch also means that no heartbeat
 * goes out. The periodic loop and the one-shot task share this path; both copy the server info
 * just before it and turn its error into a log line.
 */
#include "setup/report.h"

#include "core/json_write.h"
#include "core/log.h"
#include "shared/link.h"
#include "shared/state_sections.h"
#include "shared/version_check.h"

namespace quillmar::setup {

namespace {

// Keeps the heartbeat's answer and tells whether it names a newer release
// that was not the value held before.
std::optional<std::string> keep_latest_version(shared::AppState& state, std::optional<std::string> latest) {
  std::optional<std::string> previous;
  {
    auto held = state.latest_version.read();
    previous = *held;
  }
  {
    // The read lock above ends with its own block, since asking for the write lock while holding
    // it would make the thread wait on itself.
    auto held = state.latest_version.write();
    *held = std::move(latest);
  }
  auto newer = shared::update_available(state);
  // With "1.2.0" held and running, an answer of "1.3.0" is returned once; the next beat finds
  // "1.3.0" as the previous value and stays quiet. An answer without a version clears the held
  // one, so a later "1.3.0" is announced again.
  if (newer && (!previous || *previous != *newer)) return newer;
  return std::nullopt;
}

}  // namespace

Task<tessary::CallResult<std::vector<shared::PublicKey>>> fetch_keys(const tessary::TessaryClient& client) {
  tessary::ServiceCall call("GET", "/keys");
  co_return co_await tessary::call_service_json<std::vector<shared::PublicKey>>(client, std::move(call));
}

Task<tessary::CallResult<tessary::Heartbeat>> send_heartbeat(const tessary::TessaryClient& client,
                                                             const shared::ServerInfo& info) {
  tessary::HeartbeatBody body;
  body.name = info.name;
  body.version = info.version;
  body.addresses = info.addresses;
  tessary::ServiceCall call("POST", "/heartbeat");
  call.as_server = true;
  call.body = json::to_value(body);
  co_return co_await tessary::call_service_json<tessary::Heartbeat>(client, std::move(call));
}

void log_new_version(std::string_view version, std::string_view web_url) {
  log::warn(log::MAIN, "Quillmar " + std::string(version) + " is available (this server runs " +
                           std::string(shared::RUNNING_VERSION) + "); see " + std::string(web_url) + "/download");
}

Task<Status> report_to_account_service(shared::AppState& state, const shared::ServerInfo& info) {
  if (!state.client) co_return ok_status();
  std::string server_id;
  {
    auto link = state.link.read();
    if (!*link) co_return ok_status();
    // Copied out so that the read lock is released before the first co_await below.
    server_id = (*link)->server_id;
  }
  const tessary::TessaryClient& client = *state.client;

  auto keys = co_await fetch_keys(client);
  if (!keys.ok()) co_return std::move(keys).error().context("fetching Tessary's keys").error();
  // An empty list is skipped, because storing it would leave the link without a key to verify
  // tokens with.
  if (!keys->empty()) {
    std::vector<shared::PublicKey> fresh = std::move(keys).value();
    // The captured references stay valid because this coroutine's frame holds the values and waits
    // here until the section has ended.
    QM_CO_CHECK(co_await shared::with_database(state, [&state, &server_id, &fresh](db::Database& db) {
      return shared::store_service_keys(db, state, server_id, std::move(fresh));
    }));
  }

  auto beat = co_await send_heartbeat(client, info);
  if (!beat.ok()) co_return std::move(beat).error().context("reporting to Tessary").error();

  if (auto newer = keep_latest_version(state, std::move(beat).value().latest_version)) {
    log_new_version(*newer, state.web_url);
  }
  co_return ok_status();
}

Task<void> heartbeat_loop_every(std::shared_ptr<shared::AppState> state, std::chrono::milliseconds period,
                                std::shared_ptr<std::atomic<uint64_t>> ticks) {
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t tick = 0;; ++tick) {
    // The grid never shifts: a late tick is made up at once.
    auto due = start + period * tick;
    auto now = std::chrono::steady_clock::now();
    // Rounded up: with 299999.2 ms left it sleeps 300000 ms, while rounding down would start the
    // report before its grid point.
    if (due > now) co_await sleep_for(std::chrono::ceil<std::chrono::milliseconds>(due - now));
    // Copied anew for each tick, so a rename shows in the next heartbeat.
    shared::ServerInfo info = shared::server_info_now(*state);
    Status outcome = co_await report_to_account_service(*state, info);
    if (!outcome.ok()) log::warn(log::MAIN, outcome.error().to_string());
    // Counts failed reports too.
    if (ticks) ticks->fetch_add(1);
  }
}

Task<void> heartbeat_loop(std::shared_ptr<shared::AppState> state) {
  co_await heartbeat_loop_every(std::move(state), HEARTBEAT_PERIOD);
}

Task<void> settings_report_task(std::shared_ptr<shared::AppState> state) {
  shared::ServerInfo info = shared::server_info_now(*state);
  Status outcome = co_await report_to_account_service(*state, info);
  if (!outcome.ok()) log::warn(log::API, outcome.error().to_string());
}

void spawn_settings_report(std::shared_ptr<shared::AppState> state) {
  spawn_detached(settings_report_task(std::move(state)));
}

}  // namespace quillmar::setup
