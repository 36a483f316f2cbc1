/*
 * Loads, lists, adds, changes and removes people, and copies an invite's libraries into their
 * grants. Both load_user overloads go through one helper that reads the user row first and then
 * that person's grants by the id found. Those lookups use cached statements, which have to be
 * reset after use, while the other functions prepare their own. Rules about role and status sit in
 * the WHERE and conflict clauses, so the check and the write are one statement.
 */
#include "db/users.h"

#include "db/row_reader.h"

namespace quillmar::db {

namespace {

// Ends at WHERE so that a condition can be appended. The column order is the one in which
// load_user_where fills User.
constexpr std::string_view USER_COLUMNS =
    "SELECT id, account_id, username, email, role, status, created_at FROM users WHERE ";

// `condition` becomes part of the SQL text and must be a fixed string; the value searched for goes
// in through `bind`. This also limits the cache to one entry per condition, where spliced values
// would add one for each person.
template <typename Bind>
Result<std::optional<User>> load_user_where(Database& db, std::string_view condition, Bind bind) {
  std::string sql(USER_COLUMNS);
  sql += condition;
  // Every signed-in request reads its person: both statements stay compiled.
  QM_ASSIGN_OR_RETURN(Statement * cached, db.cached(sql));
  Statement& stmt = *cached;
  // The cached statement outlives this call, so the guard covers every way out, early error
  // returns included. SQLite refuses new bindings on a statement that was stepped and not reset.
  ResetGuard reset(stmt);
  QM_CHECK(bind(stmt));
  QM_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<User>{};

  User u;
  RowReader read(stmt);
  read(u.id)(u.account_id)(u.username)(u.email)(u.role)(u.status)(u.created_at);
  QM_CHECK(std::move(read).status());

  // Runs while the user statement still stands on its row, which works because it is a separate
  // statement with a guard of its own. The ORDER BY is what keeps library_ids ascending.
  QM_ASSIGN_OR_RETURN(Statement * cached_grants,
                      db.cached("SELECT library_id FROM grants WHERE user_id = ?1 ORDER BY library_id"));
  Statement& grants = *cached_grants;
  ResetGuard reset_grants(grants);
  QM_CHECK(grants.bind_int(1, u.id));
  while (true) {
    QM_ASSIGN_OR_RETURN(auto more, grants.step());
    if (!more) break;
    QM_ASSIGN_OR_RETURN(auto library_id, grants.read_int(0));
    u.library_ids.push_back(library_id);
  }
  return std::optional<User>(std::move(u));
}

}  // namespace

Result<std::optional<User>> load_user(Database& db, const ByAccountId& who) {
  return load_user_where(db, "account_id = ?1", [&](Statement& s) { return s.bind_text(1, who.account_id); });
}

Result<std::optional<User>> load_user(Database& db, const ById& who) {
  return load_user_where(db, "id = ?1", [&](Statement& s) { return s.bind_int(1, who.id); });
}

Result<std::vector<int64_t>> list_user_ids(Database& db) {
  // Each comparison yields 1 or 0 and DESC puts the 1 first: an active owner sorts as (1, 0), a
  // pending viewer as (0, 1) and an active viewer as (0, 0).
  QM_ASSIGN_OR_RETURN(
      auto select, db.prepare("SELECT id FROM users ORDER BY role = 'owner' DESC, status = 'pending' DESC, username"));
  std::vector<int64_t> ids;
  while (true) {
    QM_ASSIGN_OR_RETURN(auto more, select.step());
    if (!more) break;
    QM_ASSIGN_OR_RETURN(auto id, select.read_int(0));
    ids.push_back(id);
  }
  return ids;
}

Result<bool> approve_pending_user(Database& db, int64_t id) {
  // Testing the status in the UPDATE itself means a second approval of the same person matches no
  // row and returns false.
  QM_ASSIGN_OR_RETURN(auto update,
                      db.prepare("UPDATE users SET status = 'active' WHERE id = ?1 AND status = 'pending'"));
  QM_CHECK(update.bind_int(1, id));
  QM_CHECK(update.run());
  return db.changes() > 0;
}

Status delete_user(Database& db, int64_t id) {
  // An owner's id or an unknown one matches nothing and still returns success, so the status
  // doesn't tell whether anybody was removed.
  QM_ASSIGN_OR_RETURN(auto remove, db.prepare("DELETE FROM users WHERE id = ?1 AND role != 'owner'"));
  QM_CHECK(remove.bind_int(1, id));
  return remove.run();
}

Result<std::optional<PersonRole>> find_person_role(Database& db, std::string_view account_id) {
  QM_ASSIGN_OR_RETURN(auto select, db.prepare("SELECT id, role FROM users WHERE account_id = ?1"));
  QM_CHECK(select.bind_text(1, account_id));
  QM_ASSIGN_OR_RETURN(auto row, select.step());
  if (!row) return std::optional<PersonRole>{};
  QM_ASSIGN_OR_RETURN(auto id, select.read_int(0));
  QM_ASSIGN_OR_RETURN(auto role, select.read_text(1));
  return std::optional<PersonRole>(PersonRole{id, std::move(role)});
}

Status update_person(Database& db, int64_t id, std::string_view role, std::string_view username,
                     std::string_view email) {
  QM_ASSIGN_OR_RETURN(auto update, db.prepare("UPDATE users SET role = ?2, username = ?3, email = ?4 WHERE id = ?1"));
  QM_CHECK(update.bind_int(1, id));
  QM_CHECK(update.bind_text(2, role));
  QM_CHECK(update.bind_text(3, username));
  QM_CHECK(update.bind_text(4, email));
  return update.run();
}

Result<int64_t> insert_person(Database& db, std::string_view account_id, std::string_view username,
                              std::string_view email, std::string_view role, std::string_view status) {
  QM_ASSIGN_OR_RETURN(
      auto insert,
      db.prepare("INSERT INTO users (account_id, username, email, role, status) VALUES (?1, ?2, ?3, ?4, ?5)"));
  QM_CHECK(insert.bind_text(1, account_id));
  QM_CHECK(insert.bind_text(2, username));
  QM_CHECK(insert.bind_text(3, email));
  QM_CHECK(insert.bind_text(4, role));
  QM_CHECK(insert.bind_text(5, status));
  QM_CHECK(insert.run());
  // A plain INSERT either adds a row or fails at run() above, so the last rowid is the new
  // person's and needs no lookup by account.
  return db.last_insert_rowid();
}

Status grant_invite_libraries(Database& db, int64_t user_id, int64_t invite_id) {
  // Pairs the one user id with every library of the invite. Somebody holding libraries 1 and 2 who
  // uses an invite for 2 and 3 ends with 1, 2 and 3; the duplicate 2 is ignored. An invite without
  // libraries adds nothing and succeeds.
  QM_ASSIGN_OR_RETURN(auto insert, db.prepare("INSERT OR IGNORE INTO grants (user_id, library_id)\n"
                                              "SELECT ?1, library_id FROM invite_libraries WHERE invite_id = ?2"));
  QM_CHECK(insert.bind_int(1, user_id));
  QM_CHECK(insert.bind_int(2, invite_id));
  return insert.run();
}

Status upsert_owner(Database& db, std::string_view account_id, std::string_view username, std::string_view email) {
  // The insert names no status, so a new row takes the column's default. The update sets 'active'
  // outright, because the existing row may still be pending.
  QM_ASSIGN_OR_RETURN(
      auto stmt,
      db.prepare("INSERT INTO users (account_id, username, email, role) VALUES (?1, ?2, ?3, 'owner')\n"
                 "ON CONFLICT(account_id) DO UPDATE SET username = excluded.username, email = excluded.email,\n"
                 "role = 'owner', status = 'active'"));
  QM_CHECK(stmt.bind_text(1, account_id));
  QM_CHECK(stmt.bind_text(2, username));
  QM_CHECK(stmt.bind_text(3, email));
  return stmt.run();
}

}  // namespace quillmar::db
