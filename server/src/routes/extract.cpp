#include "routes/extract.h"

#include "shared/app_state.h"

namespace quillmar::routes {

Task<api::Extracted<auth::AccessClaims>> require_account(api::ApiContext& ctx) {
  std::variant<auth::LocatedToken, Refusal> located = auth::locate_token(ctx.state(), ctx.request().headers);
  if (auto* refused = std::get_if<Refusal>(&located)) co_return ctx.error(std::move(*refused));
  const auth::LocatedToken& token = std::get<auth::LocatedToken>(located);
  auth::TokenCheck check = co_await run_blocking([&token] { return auth::finish_token_check(token, shared::unix_now()); });
  if (auto* refused = std::get_if<Refusal>(&check)) co_return ctx.error(std::move(*refused));
  co_return std::get<auth::AccessClaims>(std::move(check));
}

Task<api::Extracted<db::User>> require_user(api::ApiContext& ctx) {
  co_return co_await read_as_user(ctx, [](db::Database&, const db::User& user) { return user; });
}

}  // namespace quillmar::routes
