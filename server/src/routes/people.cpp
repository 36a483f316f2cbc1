/*
 * Each handler signs the caller in, reads the path id where it has one, tests the role and then
 * goes to the database through with_database. The two changing handlers each run a helper that
 * yields either the affected person or a Refusal, and a Refusal becomes the error answer at once.
 * The account service is notified after that outcome has succeeded, so a refused request never
 * reaches it.
 */
#include "routes/people.h"

#include <vector>

#include "routes/extract.h"
#include "routes/roles.h"
#include "setup/notify.h"
#include "shared/activity_recording.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

namespace {

using PersonOutcome = Result<db::User, Refusal>;

// Every person in list order, read in one section so the list is one state.
Result<std::vector<db::User>> load_people(db::Database& db) {
  // The ids fix the order and each person is then loaded singly; an id that loads nobody is
  // skipped, while a database error ends the whole list.
  QM_ASSIGN_OR_RETURN(const std::vector<int64_t> ids, db::list_user_ids(db));
  std::vector<db::User> people;
  for (int64_t id : ids) {
    QM_ASSIGN_OR_RETURN(std::optional<db::User> person, db::load_user(db, db::ById{id}));
    if (person) people.push_back(std::move(*person));
  }
  return people;
}

// Approves first and loads afterwards, so the person handed back, and the JSON built from it,
// shows the state after the approval.
PersonOutcome approve_in(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(const bool approved, db::approve_pending_user(db, id));
  if (!approved) return Refusal::not_found("pending person");
  QM_ASSIGN_OR_RETURN(std::optional<db::User> person, db::load_user(db, db::ById{id}));
  if (!person) return Refusal::not_found("person");
  return std::move(*person);
}

// Loads the person before deleting: the role tests need the role, and the handler still needs the
// username and account_id once the row is gone.
PersonOutcome remove_in(db::Database& db, const db::User& caller, int64_t id) {
  QM_ASSIGN_OR_RETURN(std::optional<db::User> person, db::load_user(db, db::ById{id}));
  if (!person) return Refusal::not_found("person");
  // The owner test comes first, so a manager asking to remove the owner hears
  // this too.
  if (auth::is_owner(*person)) return Refusal(Refusal::Kind::NotAllowed, "the owner can't be removed");
  // A manager can remove neither another manager nor themselves; the owner passes this test, and a
  // person with any other role goes on to the delete.
  if (person->role == auth::ROLE_MANAGER && !auth::is_owner(caller)) {
    return Refusal(Refusal::Kind::NotAllowed, "only the owner can remove a manager");
  }
  QM_CHECK(db::delete_user(db, id));
  return std::move(*person);
}

}  // namespace

Task<http::Response> list_users(api::ApiContext& ctx) {
  QM_EXTRACT(caller, co_await require_user(ctx));
  if (auto refused = refuse_unless_owner_or_manager(caller)) co_return ctx.error(std::move(*refused));
  Result<std::vector<db::User>> people = co_await shared::with_database(ctx.state(), load_people);
  if (!people) co_return ctx.error(api::ApiError::internal(std::move(people).error()));
  json::Value list = json::Value::array();
  for (const db::User& person : *people) list.push_back(auth::write_user_json(person));
  co_return ctx.json(list);
}

Task<http::Response> approve_user(api::ApiContext& ctx) {
  QM_EXTRACT(caller, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  if (auto refused = refuse_unless_owner_or_manager(caller)) co_return ctx.error(std::move(*refused));
  shared::AppState& state = ctx.state();
  const int64_t person_id = id;
  PersonOutcome outcome =
      co_await shared::with_database(state, [person_id](db::Database& db) { return approve_in(db, person_id); });
  if (!outcome) co_return ctx.error(std::move(outcome).error());
  const db::User& person = *outcome;
  // The account id is copied into the callback because the call runs in the background and may
  // outlive this frame and `person`.
  setup::notify_tessary(state, "add a member", [account_id = person.account_id](const tessary::TessaryClient& client) {
    return tessary::put_member(client, account_id);
  });
  const std::string message = caller.username + " approved " + person.username;
  co_await shared::with_database(state,
                                 [&message](db::Database& db) { shared::record_activity(db, "people", message); });
  co_return ctx.json(auth::write_user_json(person));
}

Task<http::Response> remove_user(api::ApiContext& ctx) {
  QM_EXTRACT(caller, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  if (auto refused = refuse_unless_owner_or_manager(caller)) co_return ctx.error(std::move(*refused));
  shared::AppState& state = ctx.state();
  const int64_t person_id = id;
  // Delete and log entry share one section, and the entry is written just when remove_in
  // succeeded. Capturing `caller` by reference works because this frame waits for the section to
  // end.
  PersonOutcome outcome = co_await shared::with_database(state, [&caller, person_id](db::Database& db) {
    PersonOutcome removed = remove_in(db, caller, person_id);
    if (removed) {
      shared::record_activity(db, "people", caller.username + " removed " + removed->username);
    }
    return removed;
  });
  if (!outcome) co_return ctx.error(std::move(outcome).error());
  const db::User& person = *outcome;
  setup::notify_tessary(state, "remove a member",
                        [account_id = person.account_id](const tessary::TessaryClient& client) {
                          return tessary::delete_member(client, account_id);
                        });
  co_return ctx.no_content();
}

}  // namespace quillmar::routes
