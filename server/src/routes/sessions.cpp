/*
 * Both handlers work on the session registry in the app state, behind the same role test; the
 * database is used just to log a stop.
 */
#include "routes/sessions.h"

#include "core/number.h"
#include "playback/ticket.h"
#include "routes/extract.h"
#include "routes/roles.h"
#include "sessions/sessions.h"
#include "shared/activity_recording.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

Task<http::Response> list_sessions(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  if (auto refused = refuse_unless_owner_or_manager(user)) co_return ctx.error(std::move(*refused));
  std::vector<sessions::SessionView> views = sessions::snapshot_sessions(ctx.state().sessions, shared::unix_now());
  co_return ctx.json(views);
}

Task<http::Response> stop_session(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(key, ctx.path_text());
  if (auto refused = refuse_unless_owner_or_manager(user)) co_return ctx.error(std::move(*refused));
  shared::AppState& state = ctx.state();
  // A ticket signed at this moment would get the same expiry in start_playback, so refusing the
  // key until then covers tickets handed out earlier.
  const int64_t expiry = number::saturating_add(shared::unix_now(), playback::TICKET_LIFETIME_SECONDS);
  std::shared_ptr<sessions::Session> stopped = sessions::stop_stream(state.sessions, key, expiry);
  if (!stopped) co_return ctx.error(api::ApiError::not_found("stream"));
  // The session has left the registry by now, but the shared pointer keeps it alive, so its viewer
  // and title can still be read for the log.
  sessions::SessionView view = sessions::session_view(*stopped, shared::unix_now());
  std::string message = user.username + " stopped " + view.username + "'s stream of " + view.title;
  co_await shared::with_database(state, [&message](db::Database& db) { shared::record_activity(db, "play", message); });
  co_return ctx.no_content();
}

}  // namespace quillmar::routes
