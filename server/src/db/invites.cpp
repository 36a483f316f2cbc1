/*
 * Stores invites in SQLite, decides which are still live and counts their uses. A code is made
 * first and passed in as part of the new invite, which goes in as one row plus a link row per
 * library. Listing and acceptance apply the same three conditions inside their SQL, so a
 * withdrawn, expired or used-up invite is filtered out before any row is read. Accepting takes two
 * calls: a lookup by code, then a count by the id it gave.
 */
#include "db/invites.h"

#include <sodium.h>

#include "core/json_record.h"
#include "core/json_write.h"
#include "db/row_reader.h"

namespace quillmar::db {

namespace {

uint32_t secure_random_word() {
  uint32_t word = 0;
  randombytes_buf(&word, sizeof word);
  return word;
}

}  // namespace

std::string random_code_group(const std::function<uint32_t()>& next_word) {
  std::string group;
  group.reserve(4);
  // The shift by 27 leaves 0 to 31, exactly the alphabet's indexes: the word 0x08000000 gives 1,
  // "B", and 0xFFFFFFFF gives 31, "9". An alphabet of another length would need another shift.
  for (int i = 0; i < 4; ++i) group.push_back(INVITE_CODE_ALPHABET[next_word() >> 27]);
  return group;
}

std::string generate_invite_code() {
  const std::function<uint32_t()> next = secure_random_word;
  return random_code_group(next) + "-" + random_code_group(next) + "-" + random_code_group(next);
}

Result<int64_t> insert_invite(db::Database& db, const NewInvite& invite) {
  QM_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(db));

  QM_ASSIGN_OR_RETURN(
      auto insert, db.prepare("INSERT INTO invites (kind, target, code, role, max_uses, expires_at, require_approval)\n"
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  QM_CHECK(insert.bind_text(1, invite.kind));
  QM_CHECK(insert.bind_optional_text(2, invite.target));
  QM_CHECK(insert.bind_text(3, invite.code));
  QM_CHECK(insert.bind_text(4, invite.role));
  QM_CHECK(insert.bind_optional_int(5, invite.max_uses));
  QM_CHECK(insert.bind_optional_int(6, invite.expires_at));
  QM_CHECK(insert.bind_int(7, invite.require_approval ? 1 : 0));
  QM_CHECK(insert.run());
  // Read before the link rows go in, since a later insert can change the connection's last rowid.
  const int64_t id = db.last_insert_rowid();

  QM_ASSIGN_OR_RETURN(auto link, db.prepare("INSERT INTO invite_libraries (invite_id, library_id) VALUES (?1, ?2)"));
  for (int64_t library_id : invite.library_ids) {
    // One prepared statement serves every library; SQLite refuses new bindings until a stepped
    // statement is reset.
    db::ResetGuard reset(link);
    QM_CHECK(link.bind_int(1, id));
    QM_CHECK(link.bind_int(2, library_id));
    QM_CHECK(link.run());
  }
  QM_CHECK(tx.commit());
  return id;
}

Result<Invite> read_invite_row(const db::Statement& row) {
  Invite invite;
  RowReader read(row);
  // Values are taken by position, so this order must follow the select list in list_live_invites.
  read(invite.id)(invite.kind)(invite.target)(invite.code)(invite.role)(invite.max_uses)(invite.uses)(
      invite.expires_at)(invite.require_approval)(invite.created_at);
  QM_CHECK(std::move(read).status());
  return invite;
}

Result<std::vector<Invite>> list_live_invites(db::Database& db, int64_t now) {
  QM_ASSIGN_OR_RETURN(
      auto select,
      db.prepare(
          "SELECT id, kind, target, code, role, max_uses, uses, expires_at, require_approval, created_at FROM invites\n"
          "WHERE revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?1) AND (max_uses IS NULL OR uses < "
          "max_uses)\n"
          "ORDER BY created_at DESC, id DESC"));
  QM_CHECK(select.bind_int(1, now));
  std::vector<Invite> invites;
  while (true) {
    QM_ASSIGN_OR_RETURN(auto more, select.step());
    if (!more) break;
    QM_ASSIGN_OR_RETURN(auto invite, read_invite_row(select));
    invites.push_back(std::move(invite));
  }

  // Runs once per invite, after the first query has been read to its end; an invite without links
  // keeps an empty list.
  QM_ASSIGN_OR_RETURN(auto libraries,
                      db.prepare("SELECT library_id FROM invite_libraries WHERE invite_id = ?1 ORDER BY library_id"));
  for (Invite& invite : invites) {
    db::ResetGuard reset(libraries);
    QM_CHECK(libraries.bind_int(1, invite.id));
    while (true) {
      QM_ASSIGN_OR_RETURN(auto more, libraries.step());
      if (!more) break;
      QM_ASSIGN_OR_RETURN(auto library_id, libraries.read_int(0));
      invite.library_ids.push_back(library_id);
    }
  }
  return invites;
}

// The element isn't erased: it stays in the vector, moved from but with its id intact, so don't
// look up the same id there again.
std::optional<Invite> take_invite_by_id(std::vector<Invite>& invites, int64_t id) {
  for (Invite& invite : invites) {
    if (invite.id == id) return std::move(invite);
  }
  return std::nullopt;
}

json::Value write_invite_json(const Invite& invite) { return json::to_value(invite); }

Result<std::optional<std::string>> withdraw_invite(db::Database& db, int64_t id, int64_t now) {
  // Test and stamp are one statement, so a second withdrawal matches no row and the first time
  // stands.
  QM_ASSIGN_OR_RETURN(
      auto update,
      db.prepare("UPDATE invites SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL RETURNING code"));
  QM_CHECK(update.bind_int(1, id));
  QM_CHECK(update.bind_int(2, now));
  QM_ASSIGN_OR_RETURN(auto row, update.step());
  if (!row) return std::optional<std::string>{};
  QM_ASSIGN_OR_RETURN(auto code, update.read_text(0));
  // RETURNING gives the row before the change is complete: step to the end.
  QM_CHECK(update.run());
  return std::optional<std::string>(std::move(code));
}

Result<std::optional<LiveInvite>> find_live_invite(db::Database& db, std::string_view code, int64_t now) {
  QM_ASSIGN_OR_RETURN(auto select,
                      db.prepare("SELECT id, kind, target, role, require_approval, max_uses, uses FROM invites\n"
                                 "WHERE code = ?1 AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?2)\n"
                                 "AND (max_uses IS NULL OR uses < max_uses)"));
  QM_CHECK(select.bind_text(1, code));
  QM_CHECK(select.bind_int(2, now));
  QM_ASSIGN_OR_RETURN(auto row, select.step());
  if (!row) return std::optional<LiveInvite>{};
  LiveInvite invite;
  RowReader read(select);
  // The order here differs from read_invite_row's: require_approval comes before max_uses, as in
  // this select.
  read(invite.id)(invite.kind)(invite.target)(invite.role)(invite.require_approval)(invite.max_uses)(invite.uses);
  QM_CHECK(std::move(read).status());
  return std::optional<LiveInvite>(std::move(invite));
}

// Doesn't test whether the invite is live; that is find_live_invite's part, so call it first
// within the same database section. With max_uses 1 and uses 0 the lookup finds the invite and
// last_use() is true; this makes uses 1, and the next lookup gives none.
Status count_invite_use(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(auto update, db.prepare("UPDATE invites SET uses = uses + 1 WHERE id = ?1"));
  QM_CHECK(update.bind_int(1, id));
  return update.run();
}

}  // namespace quillmar::db
