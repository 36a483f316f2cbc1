/*
 * Links this server to an account by trading a claim token for a server id and secret. The web
 * claim and the start-up claim each do their own checks, then run the same exchange, which calls
 * the service, stores the link, and only then hands the new credentials to the client. The web
 * claim runs under the state's claim lock and leaves a detached report behind. Failures become a
 * refusal for the requester or a log line at start-up.
 */
#include "setup/claim.h"

#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "setup/report.h"
#include "shared/activity_recording.h"
#include "shared/link.h"
#include "shared/state_sections.h"
#include "shared/typed_settings.h"
#include "shared/version_check.h"
#include "tessary/client.h"

namespace quillmar::setup {

namespace {

constexpr std::string_view API_SUFFIX = "/api/v1";

void log_claimed(const std::string& username) {
  log::info(log::SETUP, "this server is now linked to " + username + "'s Quillmar account");
}

void log_linked(const std::string& username) {
  log::info(log::MAIN, "linked this server to " + username + "'s Quillmar account");
}

std::string linked_server_id(const shared::AppState& state) {
  auto link = state.link.read();
  return *link ? (*link)->server_id : std::string();
}

}  // namespace

std::string cant_reach_message(const shared::AppState& state) {
  std::string_view address;
  if (state.client) {
    address = state.client->base();
    // The length is tested first because the subtraction would wrap around for an address shorter
    // than the suffix.
    if (address.size() >= API_SUFFIX.size() && address.substr(address.size() - API_SUFFIX.size()) == API_SUFFIX) {
      address.remove_suffix(API_SUFFIX.size());
    }
  }
  return "this server can't reach Quillmar at " + std::string(address) +
         "; check its internet connection and try again";
}

// `state` and `info` are references used across waits, so the caller must keep both alive until
// the task ends. The token and the callback are the task's own copies.
Task<tessary::CallResult<std::string>> claim_with_account_service(shared::AppState& state, std::string token,
                                                                  const shared::ServerInfo& info,
                                                                  std::function<bool()> abandoned) {
  if (!state.client) co_return Error("Tessary isn't configured");
  tessary::TessaryClient& client = *state.client;

  tessary::ClaimBody body;
  body.addresses = info.addresses;
  body.claim_token = std::move(token);
  body.name = info.name;
  body.version = info.version;
  tessary::ServiceCall call("POST", "/servers/claim");
  call.body = json::to_value(body);
  call.masked.push_back(body.claim_token);

  QM_CO_ASSIGN_OR_RETURN(shared::Claimed accepted,
                         co_await tessary::call_service_json<shared::Claimed>(client, std::move(call)));
  // A requester that went away while the service answered leaves the server
  // unlinked: nobody would learn of the link.
  if (abandoned && abandoned()) co_return Error("the claim was abandoned");

  // Storing, credentials and the activity entry belong together: one
  // section, so nothing waits between them.
  QM_CO_CHECK(co_await shared::with_database(state, [&state, &client, &accepted](db::Database& db) -> Status {
    // A failed save leaves the section here, so the client keeps its old credentials and no
    // activity is recorded.
    QM_CHECK(shared::save_claim(db, state, accepted));
    tessary::set_tessary_credentials(client, accepted.server_id, accepted.server_secret);
    shared::record_activity(db, "server", "Linked to " + accepted.owner.username + "'s Quillmar account");
    return ok_status();
  }));
  co_return std::move(accepted.owner.username);
}

Task<ClaimOutcome> claim_server(std::shared_ptr<shared::AppState> state, bool away, const ClaimRequest& request,
                                std::function<bool()> abandoned) {
  const auto gone = [&abandoned] { return abandoned && abandoned(); };
  if (away) {
    co_return Refusal(Refusal::Kind::NotLocal, "set this server up from a device on the same network as it");
  }
  std::string token(text::trim(request.claim_token));
  if (token.empty()) co_return Refusal::invalid("enter a claim token");
  std::optional<std::string> name;
  if (request.name) {
    std::string_view trimmed = text::trim(*request.name);
    // A name of nothing but blanks counts as not given, so the server keeps the one it has.
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  // Counted in code points, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (name && text::code_point_count(*name) > MAX_SERVER_NAME) {
    co_return Refusal::invalid("server names are 1 to 64 characters");
  }

  // Held to the answer, across the call to the service.
  AsyncMutex::Guard claiming = co_await state->claim_lock.lock();
  if (gone()) co_return Refusal::invalid("the claim was abandoned");
  // Checked under the lock: a claim that waited behind a successful one sees the new link here and
  // is refused before its token is sent.
  if (shared::is_linked(*state)) co_return Refusal(Refusal::Kind::AlreadyClaimed, "this server is already set up");

  // The rename comes before the server info is read, so that the service receives the new name.
  if (name) {
    Status renamed = co_await shared::with_database(
        *state, [&state, &name](db::Database& db) { return shared::set_server_name(db, *state, *name); });
    if (!renamed.ok()) co_return Refusal(std::move(renamed).error());
  }
  // Shared, because the detached report below still needs it after this task has ended.
  auto info = std::make_shared<const shared::ServerInfo>(shared::server_info_now(*state));

  auto username = co_await claim_with_account_service(*state, std::move(token), *info, abandoned);
  if (!username.ok()) {
    // Asked before the error is examined, since an abandoned claim also arrives here as a failure
    // and must not be logged as an unreachable service.
    if (gone()) co_return Refusal::invalid("the claim was abandoned");
    const tessary::CallError& failure = username.error();
    const tessary::Refused* refused = failure.refused();
    // A 4xx with a message, such as a 404 with its text, is passed on to the requester. A 500, or
    // a 4xx without a message, falls through to the general answer below.
    if (refused != nullptr && refused->status >= 400 && refused->status <= 499 && !refused->message.empty()) {
      co_return Refusal::invalid(refused->message);
    }
    log::warn(log::SETUP, "couldn't claim this server: " + failure.error().to_string());
    co_return Refusal::invalid(cant_reach_message(*state));
  }

  // Logged before the username is moved into the answer.
  log_claimed(*username);
  spawn_detached(claim_report_task(state, info));
  ClaimAnswer answer;
  answer.server_id = linked_server_id(*state);
  answer.owner = std::move(username).value();
  co_return answer;
}

// Both pointers are taken by value, so the detached task keeps what it reads alive by itself.
Task<void> claim_report_task(std::shared_ptr<shared::AppState> state, std::shared_ptr<const shared::ServerInfo> info) {
  Status outcome = co_await report_to_account_service(*state, *info);
  if (!outcome.ok()) log::warn(log::SETUP, outcome.error().to_string());
}

Task<void> startup_claim(std::shared_ptr<shared::AppState> state, std::string token) {
  if (shared::is_linked(*state)) co_return;
  if (!text::is_valid_utf8(token)) co_return;
  std::string trimmed(text::trim(token));
  if (trimmed.empty()) co_return;
  shared::ServerInfo info = shared::server_info_now(*state);
  // No callback is passed: at start-up there is no requester who could go away.
  auto username = co_await claim_with_account_service(*state, std::move(trimmed), info);
  if (!username.ok()) {
    log::error(log::MAIN,
               "couldn't link this server with QUILLMAR_CLAIM_TOKEN: " + username.error().error().to_string());
    co_return;
  }
  log_linked(*username);
}

}  // namespace quillmar::setup
