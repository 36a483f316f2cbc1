// The extractors of the caller, for every handler of the API.
//
//   QM_EXTRACT(user, co_await require_user(ctx));
//
// Each verifies the access token first and reads the database only through a
// database section, so no extractor blocks the thread it runs on.
#pragma once

#include <optional>
#include <type_traits>

#include "api/context.h"
#include "auth/access_token.h"
#include "auth/user.h"
#include "lib/db_section.h"

namespace quillmar::routes {

// The calling account: a verified access token's claims, or the refusing
// answer (for routes that need an account but not an approved person).
api::Extracted<auth::AccessClaims> require_account(api::ApiContext& ctx);

// The calling person: a verified token and an approved row with its grants,
// or the answer that refuses the request (403 "no_access" without a row, 403
// "pending" for a person waiting for approval, 500 on a database failure).
Task<api::Extracted<db::User>> require_user(api::ApiContext& ctx);

// require_user and then `fn(db, user)` in the same read-only section, for
// routes that only read: one trip to the database, with the same answers as
// require_user followed by a section of its own. `fn` runs only for a
// person require_user lets through.
template <typename F>
Task<api::Extracted<std::invoke_result_t<F&, db::Database&, const db::User&>>> read_as_user(api::ApiContext& ctx,
                                                                                             F fn) {
  using R = std::invoke_result_t<F&, db::Database&, const db::User&>;
  api::Extracted<auth::AccessClaims> claims = require_account(ctx);
  if (!claims) co_return std::move(claims).answer();
  struct Section {
    Result<std::optional<db::User>> user;
    std::optional<R> value;
  };
  const std::string& account_id = claims->sub;
  Section done = co_await lib::with_reader(ctx.state(), [&](db::Database& db) {
    Section s{db::load_user(db, db::ByAccountId{account_id}), std::nullopt};
    if (s.user && !auth::refuse_person(*s.user)) s.value.emplace(fn(db, **s.user));
    return s;
  });
  if (!done.user) co_return ctx.error(api::ApiError::internal(std::move(done.user).error()));
  if (auto refused = auth::refuse_person(*done.user)) co_return ctx.error(std::move(*refused));
  co_return std::move(*done.value);
}

}  // namespace quillmar::routes
