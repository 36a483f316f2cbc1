// The extractors of the caller, for every handler of the API.
//
//   QM_EXTRACT(user, co_await require_user(ctx));
//
// Each verifies the access token first and reads the database only through a
// database section, so no extractor blocks the thread it runs on.
#pragma once

#include "api/context.h"
#include "auth/access_token.h"
#include "auth/user.h"

namespace quillmar::routes {

// The calling account: a verified access token's claims, or the refusing
// answer (for routes that need an account but not an approved person).
api::Extracted<auth::AccessClaims> require_account(api::ApiContext& ctx);

// The calling person: a verified token and an approved row with its grants,
// or the answer that refuses the request (403 "no_access" without a row, 403
// "pending" for a person waiting for approval, 500 on a database failure).
Task<api::Extracted<db::User>> require_user(api::ApiContext& ctx);

}  // namespace quillmar::routes
