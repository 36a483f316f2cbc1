#include "routes/scan.h"

#include "db/libraries.h"
#include "routes/extract.h"
#include "routes/roles.h"
#include "scan/job.h"
#include "scan/report.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

Task<http::Response> rescan_library(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  if (auto refused = refuse_unless_owner_or_manager(user)) co_return ctx.error(std::move(*refused));

  Result<std::optional<db::LibraryRoot>> root =
      co_await shared::with_database(ctx.state(), [&](db::Database& db) { return db::load_library_root(db, id); });
  if (!root) co_return ctx.error(api::ApiError::internal(std::move(root).error()));
  if (!*root) co_return ctx.error(api::ApiError::not_found("library"));

  // This frame, with its reference to the state, lives until the job ends,
  // so the job runs to its end even if the client leaves meanwhile. The job
  // captures references only (see run_blocking_erased).
  std::shared_ptr<shared::AppState> state = ctx.state_ptr();
  auto job = [&state, id] { return scan::run_library_scan(*state, id); };
  Result<scan::ScanReport> report = co_await run_blocking_in(BlockingLane::Long, job);
  if (!report) co_return ctx.error(api::ApiError::bad_request(report.error().to_string()));
  co_return http::Response::with(200, "application/json", scan::report_json(*report));
}

}  // namespace quillmar::routes
