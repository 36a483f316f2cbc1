/*
 * Runs one account-service call in a detached coroutine, whose by-value parameters keep the
 * client, the text and the callable alive in its frame after the starter has returned.
 */
#include "setup/notify.h"

#include "core/log.h"

namespace quillmar::setup {

namespace {

Task<void> notice_task(std::shared_ptr<tessary::TessaryClient> client, std::string what, NoticeCall call) {
  tessary::CallStatus outcome = co_await call(*client);
  if (!outcome.ok()) {
    log::warn(log::API, "couldn't " + what + " with Tessary: " + outcome.error().error().to_string());
  }
}

}  // namespace

void notify_tessary(const shared::AppState& state, std::string what, NoticeCall call) {
  if (!state.client) return;
  spawn_detached(notice_task(state.client, std::move(what), std::move(call)));
}

}  // namespace quillmar::setup
