// Claiming the server: linking an unlinked server to an account at the
// account service with a one-time claim token.
//
// Two ways in run the same exchange (`claim_with_account_service`): the
// setup route (`claim_server`, from the home network only, optionally with a
// new name) and the start-up claim with QUILLMAR_CLAIM_TOKEN. Web claims
// take the state's claim lock, waiting while another claim holds it, and
// hold it across the call to the service, so one claim at a time gets past
// the "already linked" check. The token is only sent, never stored or logged.
// Tasks run on the worker threads; database work goes to the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json_record.h"
#include "core/refusal.h"
#include "core/task.h"
#include "shared/app_state.h"
#include "tessary/reply.h"

namespace quillmar::setup {

// The longest name a claim may give the server, in code points.
inline constexpr size_t MAX_SERVER_NAME = 64;

// The body of POST /setup/claim.
struct ClaimRequest {
  std::string claim_token;
  std::optional<std::string> name;  // absent and null: not given
};

// Read as an object, or as the array [claim_token, name].
inline auto json_record(json::Tag<ClaimRequest>) {
  return json::record<ClaimRequest>("ClaimRequest", json::field("claim_token", &ClaimRequest::claim_token),
                                    json::field("name", &ClaimRequest::name));
}

// The answer of a successful web claim.
struct ClaimAnswer {
  std::string server_id;  // of the link in force when the claim finished
  std::string owner;      // the owner's username
};

inline auto json_record(json::Tag<ClaimAnswer>) {
  return json::record<ClaimAnswer>("ClaimAnswer", json::field("server_id", &ClaimAnswer::server_id),
                                   json::field("owner", &ClaimAnswer::owner));
}

// A web claim's outcome: the answer or the refusal.
using ClaimOutcome = Result<ClaimAnswer, Refusal>;

// The exchange with the service: POST {base}/servers/claim with the body of
// `info` and `token` (trimmed, not empty), then stores the link, the secret
// and the owner in one transaction, sets the client's credentials and
// records "Linked to {username}'s Quillmar account". Gives the owner's
// username. Errors: "Tessary isn't configured" without a client; the
// transport failure; the refusal (recognisable as tessary::Refused); the
// reader's error for an answer that is not a Claimed; the database error;
// "the claim was abandoned" when `abandoned` says so once the answer is in,
// and then nothing is stored.
Task<tessary::CallResult<std::string>> claim_with_account_service(shared::AppState& state, std::string token,
                                                                  const shared::ServerInfo& info,
                                                                  std::function<bool()> abandoned = {});

// The web claim, checks in this order: away (NotLocal), the token (Invalid
// "enter a claim token"), the name (Invalid over 64 characters), the claim
// lock, already linked (AlreadyClaimed), the rename (Failed), the exchange.
// A refusal by the service with a 4xx status and a message is Invalid with
// that message; any other failure is one WARN line and Invalid "this server
// can't reach Quillmar at {address}; ...". On success it logs the INFO line and starts
// the report to the service. When `abandoned` (the requester went away)
// holds after the lock or after the exchange, the claim stops there without
// storing anything or logging, and the lock is released.
Task<ClaimOutcome> claim_server(std::shared_ptr<shared::AppState> state, bool away, const ClaimRequest& request,
                                std::function<bool()> abandoned = {});

// One report after a web claim with the ServerInfo the claim sent; a
// failure is one WARN line (target quillmar_server::setup).
Task<void> claim_report_task(std::shared_ptr<shared::AppState> state, std::shared_ptr<const shared::ServerInfo> info);

// The claim with the start-up token: nothing (and no log line) when the
// server is linked or `token` is blank; otherwise the exchange with the
// token trimmed and the ServerInfo the state holds, then one INFO line on
// success or one ERROR line on failure (target quillmar_server).
Task<void> startup_claim(std::shared_ptr<shared::AppState> state, std::string token);

// "this server can't reach Quillmar at {address}; ..." with {address} the
// client's API root without a final "/api/v1" ("" without a client).
std::string cant_reach_message(const shared::AppState& state);

}  // namespace quillmar::setup
