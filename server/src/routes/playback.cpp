/*
 * Loads the item together with the visibility test, lets decide_playback match it against the
 * device profile from the body, and answers with the method and its reasons. A link is added for
 * direct play alone, carrying a ticket signed with the key in the app state, so no record of the
 * ticket is needed here.
 */
#include "routes/playback.h"

#include "core/number.h"
#include "db/items.h"
#include "db/libraries.h"
#include "playback/decision.h"
#include "playback/ticket.h"
#include "routes/extract.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

namespace {

struct PlaybackAnswer {
  std::string method;
  std::vector<std::string> reasons;
  // Stays empty unless the method is DirectPlay; clients have to read `method` and `reasons` in
  // that case.
  std::optional<std::string> stream_url;
};
auto json_record(json::Tag<PlaybackAnswer>) {
  using A = PlaybackAnswer;
  return json::record<A>("PlaybackAnswer", json::field("method", &A::method), json::field("reasons", &A::reasons),
                         json::field("stream_url", &A::stream_url));
}

}  // namespace

Task<http::Response> start_playback(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  QM_EXTRACT(profile, co_await ctx.json_body<playback::DeviceProfile>());
  shared::AppState& state = ctx.state();

  Result<std::optional<db::Item>> item =
      co_await shared::with_database(state, [&](db::Database& db) -> Result<std::optional<db::Item>> {
        // An error or an empty result skips the visibility test and is returned as it came, so the
        // two checks below can tell 500 from 404.
        auto found = db::load_item(db, id);
        // A hidden item answers like a missing one.
        if (found && *found && !db::can_see_library(user, (*found)->library_id)) return std::optional<db::Item>();
        return found;
      });
  if (!item) co_return ctx.error(api::ApiError::internal(std::move(item).error()));
  if (!*item) co_return ctx.error(api::ApiError::not_found("item"));

  playback::PlaybackPlan plan = playback::decide_playback(**item, profile);
  PlaybackAnswer answer{std::string(playback::method_name(plan.method)), std::move(plan.reasons), std::nullopt};
  if (plan.method == playback::PlaybackMethod::DirectPlay) {
    // Saturating addition keeps the expiry at the largest value instead of overflowing. The ticket
    // is signed over the item, the user and this expiry together.
    const int64_t expires = number::saturating_add(shared::unix_now(), playback::TICKET_LIFETIME_SECONDS);
    const std::string ticket = playback::sign_stream_ticket(state.ticket_key, id, user.id, expires);
    answer.stream_url = "/api/v1/items/" + std::to_string(id) + "/stream?ticket=" + ticket;
  }
  co_return ctx.json(answer);
}

}  // namespace quillmar::routes
