#include "shared/link.h"

#include <algorithm>

#include "core/base64url.h"
#include "core/ed25519.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "db/settings.h"
#include "db/users.h"

namespace quillmar::shared {

namespace {

// The two settings that make up the link; the caller holds the database.
Status store_link_settings(db::Database& db, std::string_view server_id, const std::vector<PublicKey>& keys) {
  QM_CHECK(db::set_setting(db, "server_id", server_id));
  QM_ASSIGN_OR_RETURN(auto stored, write_stored_keys(keys));
  return db::set_setting(db, "tessary_keys", stored);
}

}  // namespace

Link::Link(std::string id, std::vector<PublicKey> keys) : server_id(std::move(id)), keys_(std::move(keys)) {
  token_keys_.reserve(keys_.size());
  for (const auto& k : keys_) {
    TokenKey t{k.kid, TokenKey::Form::NotAPoint, {}};
    auto bytes = base64url::decode(k.key);
    if (!bytes) {
      t.form = TokenKey::Form::Undecodable;
    } else if (bytes->size() == t.bytes.size() && ed25519::is_curve_point(*bytes)) {
      t.form = TokenKey::Form::Usable;
      std::copy(bytes->begin(), bytes->end(), t.bytes.begin());
    }
    token_keys_.push_back(std::move(t));
  }
}

bool is_linked(const AppState& state) { return state.link.read()->has_value(); }

std::vector<PublicKey> clone_public_keys(const std::vector<PublicKey>& keys) {
  std::vector<PublicKey> copy;
  copy.reserve(keys.size());
  for (const auto& k : keys) copy.push_back(PublicKey{k.kid, k.key});
  return copy;
}

Result<std::string> write_stored_keys(const std::vector<PublicKey>& keys) { return json::write_value(keys); }

Result<std::vector<PublicKey>> read_stored_keys(std::string_view json) {
  return json::read<std::vector<PublicKey>>(json);
}

Status store_service_keys(db::Database& db, AppState& state, std::string server_id, std::vector<PublicKey> keys) {
  QM_CHECK(store_link_settings(db, server_id, keys));
  // Still under the database mutex, so the settings and `link` never disagree
  // for anyone who takes the locks in order.
  *state.link.write() = Link{std::move(server_id), std::move(keys)};
  return ok_status();
}

Status save_claim(db::Database& db, AppState& state, const Claimed& claimed) {
  // One transaction: a server that counted as linked without its secret or
  // its owner could never be claimed again.
  QM_ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(db));
  QM_CHECK(store_link_settings(db, claimed.server_id, claimed.keys));
  QM_CHECK(db::set_setting(db, "server_secret", claimed.server_secret));
  QM_CHECK(db::upsert_owner(db, claimed.owner.id, claimed.owner.username, claimed.owner.email));
  QM_CHECK(tx.commit());
  *state.link.write() = Link{claimed.server_id, clone_public_keys(claimed.keys)};
  return ok_status();
}

}  // namespace quillmar::shared
