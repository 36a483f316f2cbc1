// The extractors of the caller, for every handler of the API.
//
//   QM_EXTRACT(user, co_await require_user(ctx));
//
// Each checks the access token first: the cheap rules on the caller's
// thread, the signature on the blocking pool, where the database is read
// too, so no extractor blocks or spends long on the thread it runs on.
#pragma once

#include <optional>
#include <type_traits>

#include "api/context.h"
#include "auth/access_token.h"
#include "auth/user.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

// The calling account: a verified access token's claims, or the refusing
// answer (for routes that need an account but not an approved person). A
// token that gets as far as its signature is finished on the blocking pool.
Task<api::Extracted<auth::AccessClaims>> require_account(api::ApiContext& ctx);

// require_account and then `fn(db, user)` for the approved person of the
// token, in one job of the blocking pool's Read lane: the token check, the
// person's row and `fn`'s reads on the same read-only connection, with the
// answers of require_user followed by a section of its own (the token's
// refusal, 500 on a database failure, the person's refusal). `fn` runs only
// for a person require_user lets through.
template <typename F>
Task<api::Extracted<std::invoke_result_t<F&, db::Database&, const db::User&>>> read_as_user(api::ApiContext& ctx,
                                                                                            F fn) {
  using R = std::invoke_result_t<F&, db::Database&, const db::User&>;
  shared::AppState& state = ctx.state();
  // A request without a usable token is refused here, without a trip.
  Result<auth::LocatedToken, Refusal> located = auth::locate_token(state, ctx.request().headers);
  if (!located) co_return ctx.error(std::move(located).error());
  const auth::LocatedToken& token = *located;
  struct Section {
    auth::TokenCheck check;
    Result<std::optional<db::User>> user = std::optional<db::User>();
    std::optional<R> value;
  };
  Section done = co_await run_blocking_in(BlockingLane::Read, [&state, &token, &fn] {
    Section s;
    s.check = auth::finish_token_check(token, shared::unix_now());
    if (!s.check) return s;
    auto section = [&](db::Database& db) {
      s.user = db::load_user(db, db::ByAccountId{s.check->sub});
      if (s.user && !auth::refuse_person(*s.user)) s.value.emplace(fn(db, **s.user));
      return true;
    };
    shared::read_here(state, section);
    return s;
  });
  if (!done.check) co_return ctx.error(std::move(done.check).error());
  if (!done.user) co_return ctx.error(api::ApiError::internal(std::move(done.user).error()));
  if (auto refused = auth::refuse_person(*done.user)) co_return ctx.error(std::move(*refused));
  co_return std::move(*done.value);
}

// The calling person: a verified token and an approved row with its grants,
// or the answer that refuses the request (403 "no_access" without a row, 403
// "pending" for a person waiting for approval, 500 on a database failure).
// One job of the Read lane, as read_as_user.
Task<api::Extracted<db::User>> require_user(api::ApiContext& ctx);

}  // namespace quillmar::routes
