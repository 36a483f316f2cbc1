#include "people/accept.h"

#include <optional>

#include "core/text.h"
#include "db/invites.h"
#include "setup/notify.h"
#include "shared/activity_recording.h"
#include "shared/state_sections.h"

namespace quillmar::people {

namespace {

// What the database section of an acceptance gives back.
struct Accepted {
  db::User person;
  bool owner = false;  // the owner's own record; nothing changed
};
using SectionOutcome = Result<Accepted, Refusal>;

constexpr std::string_view WRONG_ACCOUNT = "this invite is for a different Quillmar account";
constexpr std::string_view VERIFY_EMAIL =
    "confirm your email address to accept this invite; check your inbox for the link";
constexpr std::string_view NO_ACCESS = "you don't have access to this server";

// Whether the invite is meant for the account of `claims`; the refusal if not.
std::optional<Refusal> refuse_account(const db::LiveInvite& invite, const auth::AccessClaims& claims) {
  const std::string target = text::to_lower(invite.target.value_or(""));
  if (invite.kind == "email") {
    if (text::to_lower(claims.email) != target) return Refusal(Refusal::Kind::WrongAccount, std::string(WRONG_ACCOUNT));
    if (!claims.email_verified) return Refusal(Refusal::Kind::VerifyEmail, std::string(VERIFY_EMAIL));
  } else if (invite.kind == "username") {
    if (text::to_lower(claims.name) != target) return Refusal(Refusal::Kind::WrongAccount, std::string(WRONG_ACCOUNT));
  }
  return std::nullopt;
}

// The transaction of an acceptance on the connection held. Starts the
// used-invite notice before the section ends, so it goes out before any
// other request can see the invite.
SectionOutcome accept_in(db::Database& db, const shared::AppState& state, const auth::AccessClaims& claims,
                         const std::string& code, int64_t now) {
  QM_ASSIGN_OR_RETURN(db::Transaction begun, db::Transaction::begin(db));
  std::optional<db::Transaction> tx(std::move(begun));

  QM_ASSIGN_OR_RETURN(std::optional<db::LiveInvite> found, db::find_live_invite(db, code, now));
  if (!found) return Refusal::not_found("invite");
  const db::LiveInvite& invite = *found;
  if (auto refused = refuse_account(invite, claims)) return std::move(*refused);

  QM_ASSIGN_OR_RETURN(std::optional<db::PersonRole> existing, db::find_person_role(db, claims.sub));
  int64_t person_id = 0;
  if (existing && existing->role == auth::ROLE_OWNER) {
    // The owner is never changed by an invite and spends no use.
    tx.reset();
    QM_ASSIGN_OR_RETURN(std::optional<db::User> owner, db::load_user(db, db::ByAccountId{claims.sub}));
    if (!owner) return Refusal(Refusal::Kind::NoAccess, std::string(NO_ACCESS));
    return Accepted{std::move(*owner), true};
  }
  if (existing) {
    person_id = existing->id;
    // A manager stays a manager whatever the invite says.
    const std::string role = existing->role == auth::ROLE_MANAGER ? std::string(auth::ROLE_MANAGER) : invite.role;
    QM_CHECK(db::update_person(db, person_id, role, claims.name, claims.email));
  } else {
    QM_ASSIGN_OR_RETURN(person_id, db::insert_person(db, claims.sub, claims.name, claims.email, invite.role,
                                                     invite.require_approval ? "pending" : "active"));
  }
  QM_CHECK(db::grant_invite_libraries(db, person_id, invite.id));
  QM_CHECK(db::count_invite_use(db, invite.id));
  QM_CHECK(tx->commit());

  QM_ASSIGN_OR_RETURN(std::optional<db::User> person, db::load_user(db, db::ById{person_id}));
  if (!person) return Refusal(Refusal::Kind::NoAccess, std::string(NO_ACCESS));
  if (invite.last_use()) {
    setup::notify_tessary(state, "withdraw a used invite", [code](const tessary::TessaryClient& client) {
      return tessary::delete_invite(client, code);
    });
  }
  return Accepted{std::move(*person), false};
}

}  // namespace

std::string normalise_invite_code(std::string_view typed) { return text::to_upper(text::trim(typed)); }

Task<Result<db::User, Refusal>> accept_invite_code(shared::AppState& state, const auth::AccessClaims& claims,
                                                   std::string code) {
  const std::string normalised = normalise_invite_code(code);
  SectionOutcome outcome = co_await shared::with_database(state, [&](db::Database& db) {
    SectionOutcome done = accept_in(db, state, claims, normalised, shared::unix_now());
    // A person left waiting is recorded with the row; one who joins is
    // announced to the account service first, then recorded.
    if (done && !done->owner && done->person.status != "active") {
      shared::record_activity(db, "people", done->person.username + " accepted an invite and is waiting for approval");
    }
    return done;
  });
  if (!outcome) co_return std::move(outcome).error();
  Accepted accepted = std::move(outcome).value();
  if (accepted.owner) co_return std::move(accepted.person);

  const db::User& person = accepted.person;
  if (person.status == "active") {
    setup::notify_tessary(state, "add a member",
                          [account_id = person.account_id](const tessary::TessaryClient& client) {
                            return tessary::put_member(client, account_id);
                          });
    const std::string message = person.username + " joined with an invite";
    co_await shared::with_database(state,
                                   [&message](db::Database& db) { shared::record_activity(db, "people", message); });
  }
  co_return std::move(accepted.person);
}

}  // namespace quillmar::people
