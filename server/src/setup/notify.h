// Notices to the account service after people or invites change.
//
// A notice is one call made in a detached task: the route that starts it
// never waits and never learns the outcome, a failure is one WARN line
// (target quillmar_server::api) and is not repeated. Nothing orders two
// notices. Safe to call from any task; takes no lock of the shared state.
#pragma once

#include <functional>
#include <string>

#include "core/task.h"
#include "shared/app_state.h"
#include "tessary/client.h"

namespace quillmar::setup {

// The request of a notice, made with the state's client. It must own the
// values it sends (capture copies), since it runs after its starter is gone:
//   [id = person.account_id](const tessary::TessaryClient& c) { return tessary::put_member(c, id); }
using NoticeCall = std::function<Task<tessary::CallStatus>(const tessary::TessaryClient&)>;

// Starts the notice: without a client in the state nothing is sent or
// logged; otherwise a detached task makes the call once and, on failure,
// logs "couldn't {what} with Tessary: {error}" with the error's causes.
void notify_tessary(const shared::AppState& state, std::string what, NoticeCall call);

}  // namespace quillmar::setup
