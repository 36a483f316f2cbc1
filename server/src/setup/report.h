// Reporting to the account service: the key refresh and the heartbeat, run
// every 300 seconds by the heartbeat loop and once after a claim or a rename.
//
// A report fetches the service's signing keys and stores a non-empty list
// (so new keys verify and withdrawn ones stop), then sends the server's name,
// version and addresses, and keeps the newest released version that the
// answer names, logging a notice when it is newer than the running one and
// was not known before. Locks are held only to copy or replace values, never
// across a network call. Tasks run on the worker threads; the database work
// goes to the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "shared/app_state.h"
#include "tessary/client.h"

namespace quillmar::setup {

// The heartbeat period; ticks fall on a fixed grid from the loop's start.
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{300};

// GET {base}/keys without credentials, read as a list of keys.
Task<tessary::CallResult<std::vector<shared::PublicKey>>> fetch_keys(const tessary::TessaryClient& client);

// POST {base}/servers/{server_id}/heartbeat with the body of `info`.
Task<tessary::CallResult<tessary::Heartbeat>> send_heartbeat(const tessary::TessaryClient& client,
                                                             const shared::ServerInfo& info);

// One report with `info` (the caller's copy of server_info). Succeeds at
// once without a client or without a link. Errors: "fetching Tessary's
// keys" with the call's failure; the database error of storing the keys;
// "reporting to Tessary" with the heartbeat's failure (among them "server
// isn't claimed yet"). Keys stored before a failure stay.
Task<Status> report_to_account_service(shared::AppState& state, const shared::ServerInfo& info);

// The WARN notice of a newer release (target quillmar_server).
void log_new_version(std::string_view version, std::string_view web_url);

// The heartbeat task: a report at once, then every HEARTBEAT_PERIOD on the
// monotonic clock; ticks missed while a report ran long are made up one
// right after another. A failed report is one WARN line (target
// quillmar_server). Never returns.
Task<void> heartbeat_loop(std::shared_ptr<shared::AppState> state);

// The same loop with another period (tests). `ticks`, when given, counts the
// ticks whose report has ended, so that a test can wait for ticks rather
// than for a time.
Task<void> heartbeat_loop_every(std::shared_ptr<shared::AppState> state, std::chrono::milliseconds period,
                                std::shared_ptr<std::atomic<uint64_t>> ticks = nullptr);

// One report after the owner renamed the server; a failure is one WARN line
// (target quillmar_server::api).
Task<void> settings_report_task(std::shared_ptr<shared::AppState> state);

// Starts settings_report_task detached; the caller never learns its outcome.
void spawn_settings_report(std::shared_ptr<shared::AppState> state);

}  // namespace quillmar::setup
