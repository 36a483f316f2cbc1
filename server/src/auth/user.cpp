#include "auth/user.h"

#include "auth/access_token.h"
#include "core/json_write.h"
#include "lib/state.h"

namespace quillmar::auth {

namespace {

constexpr std::string_view USER_COLUMNS = "SELECT id, account_id, username, email, role, status, created_at FROM users WHERE ";

template <typename Bind>
Result<std::optional<User>> load_user_where(db::Database& db, std::string_view condition, Bind bind) {
  std::string sql(USER_COLUMNS);
  sql += condition;
  QM_ASSIGN_OR_RETURN(db::Statement stmt, db.prepare(sql));
  QM_CHECK(bind(stmt));
  QM_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<User>{};

  User u;
  QM_ASSIGN_OR_RETURN(u.id, stmt.read_int(0));
  QM_ASSIGN_OR_RETURN(u.account_id, stmt.read_text(1));
  QM_ASSIGN_OR_RETURN(u.username, stmt.read_text(2));
  QM_ASSIGN_OR_RETURN(u.email, stmt.read_text(3));
  QM_ASSIGN_OR_RETURN(u.role, stmt.read_text(4));
  QM_ASSIGN_OR_RETURN(u.status, stmt.read_text(5));
  QM_ASSIGN_OR_RETURN(u.created_at, stmt.read_int(6));

  QM_ASSIGN_OR_RETURN(db::Statement grants, db.prepare("SELECT library_id FROM grants WHERE user_id = ?1 ORDER BY library_id"));
  QM_CHECK(grants.bind_int(1, u.id));
  while (true) {
    QM_ASSIGN_OR_RETURN(const bool more, grants.step());
    if (!more) break;
    QM_ASSIGN_OR_RETURN(const int64_t library_id, grants.read_int(0));
    u.library_ids.push_back(library_id);
  }
  return std::optional<User>(std::move(u));
}

}  // namespace

Result<std::optional<User>> load_user(db::Database& db, const ByAccountId& who) {
  return load_user_where(db, "account_id = ?1", [&](db::Statement& s) { return s.bind_text(1, who.account_id); });
}

Result<std::optional<User>> load_user(db::Database& db, const ById& who) {
  return load_user_where(db, "id = ?1", [&](db::Statement& s) { return s.bind_int(1, who.id); });
}

Result<std::vector<int64_t>> list_user_ids(db::Database& db) {
  QM_ASSIGN_OR_RETURN(
      db::Statement select,
      db.prepare("SELECT id FROM users ORDER BY role = 'owner' DESC, status = 'pending' DESC, username"));
  std::vector<int64_t> ids;
  while (true) {
    QM_ASSIGN_OR_RETURN(const bool more, select.step());
    if (!more) break;
    QM_ASSIGN_OR_RETURN(const int64_t id, select.read_int(0));
    ids.push_back(id);
  }
  return ids;
}

Result<bool> approve_pending_user(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(db::Statement update,
                      db.prepare("UPDATE users SET status = 'active' WHERE id = ?1 AND status = 'pending'"));
  QM_CHECK(update.bind_int(1, id));
  QM_CHECK(update.run());
  return db.changes() > 0;
}

Status delete_user(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(db::Statement remove, db.prepare("DELETE FROM users WHERE id = ?1 AND role != 'owner'"));
  QM_CHECK(remove.bind_int(1, id));
  return remove.run();
}

Result<std::optional<PersonRole>> find_person_role(db::Database& db, std::string_view account_id) {
  QM_ASSIGN_OR_RETURN(db::Statement select, db.prepare("SELECT id, role FROM users WHERE account_id = ?1"));
  QM_CHECK(select.bind_text(1, account_id));
  QM_ASSIGN_OR_RETURN(const bool row, select.step());
  if (!row) return std::optional<PersonRole>{};
  PersonRole found;
  QM_ASSIGN_OR_RETURN(found.id, select.read_int(0));
  QM_ASSIGN_OR_RETURN(found.role, select.read_text(1));
  return std::optional<PersonRole>(std::move(found));
}

Status update_person(db::Database& db, int64_t id, std::string_view role, std::string_view username,
                     std::string_view email) {
  QM_ASSIGN_OR_RETURN(db::Statement update,
                      db.prepare("UPDATE users SET role = ?2, username = ?3, email = ?4 WHERE id = ?1"));
  QM_CHECK(update.bind_int(1, id));
  QM_CHECK(update.bind_text(2, role));
  QM_CHECK(update.bind_text(3, username));
  QM_CHECK(update.bind_text(4, email));
  return update.run();
}

Result<int64_t> insert_person(db::Database& db, std::string_view account_id, std::string_view username,
                              std::string_view email, std::string_view role, std::string_view status) {
  QM_ASSIGN_OR_RETURN(
      db::Statement insert,
      db.prepare("INSERT INTO users (account_id, username, email, role, status) VALUES (?1, ?2, ?3, ?4, ?5)"));
  QM_CHECK(insert.bind_text(1, account_id));
  QM_CHECK(insert.bind_text(2, username));
  QM_CHECK(insert.bind_text(3, email));
  QM_CHECK(insert.bind_text(4, role));
  QM_CHECK(insert.bind_text(5, status));
  QM_CHECK(insert.run());
  return db.last_insert_rowid();
}

Status grant_invite_libraries(db::Database& db, int64_t user_id, int64_t invite_id) {
  QM_ASSIGN_OR_RETURN(db::Statement insert, db.prepare("INSERT OR IGNORE INTO grants (user_id, library_id)\n"
                                                       "SELECT ?1, library_id FROM invite_libraries WHERE invite_id = ?2"));
  QM_CHECK(insert.bind_int(1, user_id));
  QM_CHECK(insert.bind_int(2, invite_id));
  return insert.run();
}

bool is_owner(const User& user) { return user.role == ROLE_OWNER; }

bool is_owner_or_manager(const User& user) { return user.role == ROLE_OWNER || user.role == ROLE_MANAGER; }

json::Value write_user_json(const User& user) { return json::to_value(user); }

std::optional<Refusal> refuse_person(const std::optional<User>& user) {
  if (!user) return Refusal(Refusal::Kind::NoAccess, "you don't have access to this server");
  if (user->status == "pending") return Refusal(Refusal::Kind::Pending, "the owner hasn't approved you yet");
  return std::nullopt;
}

}  // namespace quillmar::auth
