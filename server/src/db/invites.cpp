#include "db/invites.h"

#include <sodium.h>

#include "core/json_record.h"
#include "core/json_write.h"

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
  for (int i = 0; i < 4; ++i) group.push_back(INVITE_CODE_ALPHABET[next_word() >> 27]);
  return group;
}

std::string generate_invite_code() {
  const std::function<uint32_t()> next = secure_random_word;
  return random_code_group(next) + "-" + random_code_group(next) + "-" + random_code_group(next);
}

Result<int64_t> insert_invite(db::Database& db, const NewInvite& invite) {
  auto tx = db::Transaction::begin(db);
  if (!tx) return std::move(tx).error();

  auto insert = db.prepare(
      "INSERT INTO invites (kind, target, code, role, max_uses, expires_at, require_approval)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return std::move(insert).error();
  QM_CHECK(insert->bind_text(1, invite.kind));
  QM_CHECK(insert->bind_optional_text(2, invite.target));
  QM_CHECK(insert->bind_text(3, invite.code));
  QM_CHECK(insert->bind_text(4, invite.role));
  QM_CHECK(insert->bind_optional_int(5, invite.max_uses));
  QM_CHECK(insert->bind_optional_int(6, invite.expires_at));
  QM_CHECK(insert->bind_int(7, invite.require_approval ? 1 : 0));
  QM_CHECK(insert->run());
  const int64_t id = db.last_insert_rowid();

  auto link = db.prepare("INSERT INTO invite_libraries (invite_id, library_id) VALUES (?1, ?2)");
  if (!link) return std::move(link).error();
  for (int64_t library_id : invite.library_ids) {
    db::ResetGuard reset(*link);
    QM_CHECK(link->bind_int(1, id));
    QM_CHECK(link->bind_int(2, library_id));
    QM_CHECK(link->run());
  }
  QM_CHECK(tx->commit());
  return id;
}

Result<Invite> read_invite_row(const db::Statement& row) {
  Invite invite;
  auto id = row.read_int(0);
  if (!id) return std::move(id).error();
  auto kind = row.read_text(1);
  if (!kind) return std::move(kind).error();
  auto target = row.read_optional_text(2);
  if (!target) return std::move(target).error();
  auto code = row.read_text(3);
  if (!code) return std::move(code).error();
  auto role = row.read_text(4);
  if (!role) return std::move(role).error();
  auto max_uses = row.read_optional_int(5);
  if (!max_uses) return std::move(max_uses).error();
  auto uses = row.read_int(6);
  if (!uses) return std::move(uses).error();
  auto expires_at = row.read_optional_int(7);
  if (!expires_at) return std::move(expires_at).error();
  auto require_approval = row.read_int(8);
  if (!require_approval) return std::move(require_approval).error();
  auto created_at = row.read_int(9);
  if (!created_at) return std::move(created_at).error();
  invite.id = *id;
  invite.kind = std::move(*kind);
  invite.target = std::move(*target);
  invite.code = std::move(*code);
  invite.role = std::move(*role);
  invite.max_uses = *max_uses;
  invite.uses = *uses;
  invite.expires_at = *expires_at;
  invite.require_approval = *require_approval != 0;
  invite.created_at = *created_at;
  return invite;
}

Result<std::vector<Invite>> list_live_invites(db::Database& db, int64_t now) {
  auto select = db.prepare(
      "SELECT id, kind, target, code, role, max_uses, uses, expires_at, require_approval, created_at FROM invites\n"
      "WHERE revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?1) AND (max_uses IS NULL OR uses < max_uses)\n"
      "ORDER BY created_at DESC, id DESC");
  if (!select) return std::move(select).error();
  QM_CHECK(select->bind_int(1, now));
  std::vector<Invite> invites;
  while (true) {
    auto more = select->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto invite = read_invite_row(*select);
    if (!invite) return std::move(invite).error();
    invites.push_back(std::move(invite).value());
  }

  auto libraries = db.prepare("SELECT library_id FROM invite_libraries WHERE invite_id = ?1 ORDER BY library_id");
  if (!libraries) return std::move(libraries).error();
  for (Invite& invite : invites) {
    db::ResetGuard reset(*libraries);
    QM_CHECK(libraries->bind_int(1, invite.id));
    while (true) {
      auto more = libraries->step();
      if (!more) return std::move(more).error();
      if (!*more) break;
      auto library_id = libraries->read_int(0);
      if (!library_id) return std::move(library_id).error();
      invite.library_ids.push_back(*library_id);
    }
  }
  return invites;
}

std::optional<Invite> take_invite_by_id(std::vector<Invite>& invites, int64_t id) {
  for (Invite& invite : invites) {
    if (invite.id == id) return std::move(invite);
  }
  return std::nullopt;
}

json::Value write_invite_json(const Invite& invite) { return json::to_value(invite); }

Result<std::optional<std::string>> withdraw_invite(db::Database& db, int64_t id, int64_t now) {
  auto update = db.prepare("UPDATE invites SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL RETURNING code");
  if (!update) return std::move(update).error();
  QM_CHECK(update->bind_int(1, id));
  QM_CHECK(update->bind_int(2, now));
  auto row = update->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>{};
  auto code = update->read_text(0);
  if (!code) return std::move(code).error();
  // RETURNING gives the row before the change is complete: step to the end.
  QM_CHECK(update->run());
  return std::optional<std::string>(std::move(*code));
}

Result<std::optional<LiveInvite>> find_live_invite(db::Database& db, std::string_view code, int64_t now) {
  auto select = db.prepare(
      "SELECT id, kind, target, role, require_approval, max_uses, uses FROM invites\n"
      "WHERE code = ?1 AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?2)\n"
      "AND (max_uses IS NULL OR uses < max_uses)");
  if (!select) return std::move(select).error();
  QM_CHECK(select->bind_text(1, code));
  QM_CHECK(select->bind_int(2, now));
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<LiveInvite>{};
  LiveInvite invite;
  auto id = select->read_int(0);
  if (!id) return std::move(id).error();
  auto kind = select->read_text(1);
  if (!kind) return std::move(kind).error();
  auto target = select->read_optional_text(2);
  if (!target) return std::move(target).error();
  auto role = select->read_text(3);
  if (!role) return std::move(role).error();
  auto require_approval = select->read_int(4);
  if (!require_approval) return std::move(require_approval).error();
  auto max_uses = select->read_optional_int(5);
  if (!max_uses) return std::move(max_uses).error();
  auto uses = select->read_int(6);
  if (!uses) return std::move(uses).error();
  invite.id = *id;
  invite.kind = std::move(*kind);
  invite.target = std::move(*target);
  invite.role = std::move(*role);
  invite.require_approval = *require_approval != 0;
  invite.max_uses = *max_uses;
  invite.uses = *uses;
  return std::optional<LiveInvite>(std::move(invite));
}

Status count_invite_use(db::Database& db, int64_t id) {
  auto update = db.prepare("UPDATE invites SET uses = uses + 1 WHERE id = ?1");
  if (!update) return std::move(update).error();
  QM_CHECK(update->bind_int(1, id));
  return update->run();
}

}  // namespace quillmar::db
