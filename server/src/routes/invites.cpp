/*
 * Lists, creates, withdraws and accepts invites. The three management routes admit the owner and
 * managers, and each does its database work in one section. A created or withdrawn invite is
 * passed to notify_tessary only after that section has succeeded, so a refused or failed change is
 * not announced. Accepting differs: it needs just a verified account, and the work is left to
 * people::accept_invite_code.
 */
#include "routes/invites.h"

#include <string>
#include <vector>

#include "db/invites.h"
#include "db/libraries.h"
#include "people/accept.h"
#include "people/invite_request.h"
#include "routes/extract.h"
#include "routes/roles.h"
#include "setup/notify.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

namespace {

using InviteOutcome = Result<db::Invite, Refusal>;

// The first requested library that does not exist, if any.
std::optional<int64_t> first_unknown_library(const std::vector<db::LibrarySummary>& libraries,
                                             const std::vector<int64_t>& wanted) {
  // Every wanted id is compared with every library. With libraries 1 and 2, a request for 2, 7, 9
  // yields 7; an empty request yields nothing.
  for (int64_t id : wanted) {
    bool known = false;
    for (const db::LibrarySummary& library : libraries) known = known || library.id == id;
    if (!known) return id;
  }
  return std::nullopt;
}

// Checks the libraries, stores the invite with a fresh code and reads it
// back, all on one connection hold so the three see the same database.
InviteOutcome create_in(db::Database& db, const people::CreateInvite& request) {
  // A database error leaves here as a Refusal, the same type as the refusals below, so
  // create_invite can answer any failure in one way.
  QM_ASSIGN_OR_RETURN(const std::vector<db::LibrarySummary> libraries, db::libraries_with_counts(db));
  // Must come before the insert, so that an invite naming a missing library is never stored.
  if (auto unknown = first_unknown_library(libraries, request.library_ids)) {
    return Refusal::invalid("library " + std::to_string(*unknown) + " doesn't exist");
  }
  db::NewInvite invite = people::new_invite_from(request, db::generate_invite_code(), shared::unix_now());
  QM_ASSIGN_OR_RETURN(const int64_t id, db::insert_invite(db, invite));
  // The row is read back through the list of live invites, so the answer has the same shape as an
  // entry of GET /invites. An invite that isn't live at this second is absent from the list and
  // ends as "not found".
  QM_ASSIGN_OR_RETURN(std::vector<db::Invite> live, db::list_live_invites(db, shared::unix_now()));
  auto created = db::take_invite_by_id(live, id);
  if (!created) return Refusal::not_found("invite");
  return std::move(*created);
}

}  // namespace

Task<http::Response> list_invites(api::ApiContext& ctx) {
  QM_EXTRACT(caller, co_await require_user(ctx));
  if (auto refused = refuse_unless_owner_or_manager(caller)) co_return ctx.error(std::move(*refused));
  Result<std::vector<db::Invite>> invites = co_await shared::with_database(
      ctx.state(), [](db::Database& db) { return db::list_live_invites(db, shared::unix_now()); });
  if (!invites) co_return ctx.error(api::ApiError::internal(std::move(invites).error()));
  json::Value list = json::Value::array();
  for (const db::Invite& invite : *invites) list.push_back(db::write_invite_json(invite));
  co_return ctx.json(list);
}

Task<http::Response> create_invite(api::ApiContext& ctx) {
  QM_EXTRACT(caller, co_await require_user(ctx));
  QM_EXTRACT(request, co_await ctx.json_body<people::CreateInvite>());
  // The body is parsed before the role is judged, so a malformed body is answered first, whoever
  // the caller is.
  if (auto refused = refuse_unless_owner_or_manager(caller)) co_return ctx.error(std::move(*refused));
  // The caller's role is passed along because the check of the request depends on who makes it.
  if (auto refused = people::check_create_invite(request, caller.role)) co_return ctx.error(std::move(*refused));
  shared::AppState& state = ctx.state();
  InviteOutcome outcome =
      co_await shared::with_database(state, [&request](db::Database& db) { return create_in(db, request); });
  if (!outcome) co_return ctx.error(std::move(outcome).error());
  const db::Invite& invite = *outcome;
  tessary::InviteNotice notice{invite.expires_at, invite.kind, invite.target};
  // The code and the notice are captured by value: the call runs in the background and may outlast
  // this handler and its `outcome`.
  setup::notify_tessary(state, "publish an invite", [code = invite.code, notice](const tessary::TessaryClient& client) {
    return tessary::put_invite(client, code, notice);
  });
  co_return ctx.json(db::write_invite_json(invite), 201);
}

Task<http::Response> withdraw_invite(api::ApiContext& ctx) {
  QM_EXTRACT(caller, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  if (auto refused = refuse_unless_owner_or_manager(caller)) co_return ctx.error(std::move(*refused));
  shared::AppState& state = ctx.state();
  const int64_t invite_id = id;
  Result<std::optional<std::string>> code = co_await shared::with_database(
      state, [invite_id](db::Database& db) { return db::withdraw_invite(db, invite_id, shared::unix_now()); });
  // Two layers to tell apart: the outer one is a database failure (500), the inner one is empty
  // when no invite was withdrawn (404).
  if (!code) co_return ctx.error(api::ApiError::internal(std::move(code).error()));
  if (!*code) co_return ctx.error(api::ApiError::not_found("invite"));
  // Withdrawing hands back the invite's code, which is what the account service is addressed by;
  // the id from the path is not sent.
  setup::notify_tessary(state, "withdraw an invite", [withdrawn = **code](const tessary::TessaryClient& client) {
    return tessary::delete_invite(client, withdrawn);
  });
  co_return ctx.no_content();
}

Task<http::Response> accept_invite(api::ApiContext& ctx) {
  // require_account and not require_user, because someone accepting an invite may have no row here
  // yet and require_user would refuse them.
  QM_EXTRACT(claims, co_await require_account(ctx));
  QM_EXTRACT(body, co_await ctx.json_body<people::AcceptInvite>());
  Result<db::User, Refusal> outcome = co_await people::accept_invite_code(ctx.state(), claims, std::move(body.code));
  if (!outcome) co_return ctx.error(std::move(outcome).error());
  co_return ctx.json(auth::write_user_json(*outcome));
}

}  // namespace quillmar::routes
