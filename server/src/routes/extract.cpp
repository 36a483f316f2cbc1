#include "routes/extract.h"

#include "lib/db_section.h"
#include "lib/state.h"

namespace quillmar::routes {

api::Extracted<auth::AccessClaims> require_account(api::ApiContext& ctx) {
  auth::TokenCheck check = auth::verify_access_token(ctx.state(), ctx.request().headers);
  if (auto* refused = std::get_if<Refusal>(&check)) return ctx.error(std::move(*refused));
  return std::get<auth::AccessClaims>(std::move(check));
}

Task<api::Extracted<db::User>> require_user(api::ApiContext& ctx) {
  api::Extracted<auth::AccessClaims> claims = require_account(ctx);
  if (!claims) co_return std::move(claims).answer();
  const std::string& account_id = claims->sub;
  Result<std::optional<db::User>> user = co_await lib::with_reader(
      ctx.state(), [&](db::Database& db) { return db::load_user(db, db::ByAccountId{account_id}); });
  if (!user) co_return ctx.error(api::ApiError::internal(std::move(user).error()));
  if (auto refused = auth::refuse_person(*user)) co_return ctx.error(std::move(*refused));
  co_return std::move(**user);
}

}  // namespace quillmar::routes
