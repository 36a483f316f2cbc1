/*
 * Turns the access token of a request into the caller, either as bare claims or, through
 * read_as_user, as an approved person's row.
 */
#include "routes/extract.h"

#include "shared/app_state.h"

namespace quillmar::routes {

Task<api::Extracted<auth::AccessClaims>> require_account(api::ApiContext& ctx) {
  Result<auth::LocatedToken, Refusal> located = auth::locate_token(ctx.state(), ctx.request().headers);
  if (!located) co_return ctx.error(std::move(located).error());
  const auth::LocatedToken& token = *located;
  // The job borrows `token` from this coroutine's frame, which stays alive while the job is
  // awaited.
  auth::TokenCheck check =
      co_await run_blocking([&token] { return auth::finish_token_check(token, shared::unix_now()); });
  if (!check) co_return ctx.error(std::move(check).error());
  co_return std::move(check).value();
}

Task<api::Extracted<db::User>> require_user(api::ApiContext& ctx) {
  co_return co_await read_as_user(ctx, [](db::Database&, const db::User& user) { return user; });
}

}  // namespace quillmar::routes
