/*
 * Passes the claim to setup::claim_server and answers with its outcome, having settled whether the
 * caller is away before reading the body.
 */
#include "routes/setup.h"

#include "auth/origin.h"
#include "setup/claim.h"

namespace quillmar::routes {

Task<http::Response> setup_claim(api::ApiContext& ctx) {
  std::shared_ptr<shared::AppState> state = ctx.state_ptr();
  const bool away = auth::is_away(ctx.request());
  QM_EXTRACT(body, co_await ctx.json_body<setup::ClaimRequest>());
  http::Request& request = ctx.request();
  // Borrows the request, which works because this frame waits until the claim ends.
  std::function<bool()> abandoned = [&request] { return request.gone(); };
  setup::ClaimOutcome outcome = co_await setup::claim_server(state, away, body, std::move(abandoned));
  if (!outcome.ok()) co_return ctx.error(std::move(outcome).error());
  co_return ctx.json(*outcome);
}

}  // namespace quillmar::routes
