/*
 * Answers a single request in a fixed order: the caller, the query string, the role, then one
 * database section whose rows become the JSON body. A caller without the role is turned away
 * before the activity table is read.
 */
#include "routes/activity.h"

#include <algorithm>
#include <optional>

#include "routes/extract.h"
#include "routes/roles.h"
#include "shared/activity_recording.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

namespace {

constexpr int64_t DEFAULT_LIMIT = 100;
constexpr int64_t MAX_LIMIT = 500;

struct ActivityQuery {
  std::optional<int64_t> limit;
};

auto json_record(json::Tag<ActivityQuery>) {
  return json::record<ActivityQuery>("ActivityQuery", json::field("limit", &ActivityQuery::limit));
}

}  // namespace

Task<http::Response> list_activity(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(query, ctx.query<ActivityQuery>());
  if (!is_owner_or_manager(user)) co_return ctx.error(owner_or_manager_only());

  // Out-of-range limits are pulled in, not refused: 0 or -5 reads one entry, 9999 reads 500.
  const int64_t limit = std::clamp<int64_t>(query.limit.value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);
  Result<std::vector<db::ActivityEntry>> entries =
      co_await shared::with_database(ctx.state(), [limit](db::Database& db) { return db::newest_activity(db, limit); });
  if (!entries) co_return ctx.error(api::ApiError::internal(std::move(entries).error()));
  co_return ctx.json(*entries);
}

}  // namespace quillmar::routes
