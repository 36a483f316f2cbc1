// The link to the account service, kept in step between the settings table
// and the `link` field of the shared state.
//
// Lock order: the database mutex, then the `link` write lock; the functions
// here that take both take them in that order. Call them without holding
// either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "shared/app_state.h"

namespace quillmar::shared {

// The account that claimed the server.
struct Owner {
  std::string id;  // the account id
  std::string username;
  std::string email;
};

// Read as an object or as the array [id, username, email].
inline auto json_record(json::Tag<Owner>) {
  return json::record<Owner>("Owner", json::field("id", &Owner::id), json::field("username", &Owner::username),
                             json::field("email", &Owner::email));
}

// The account service's answer to an accepted claim.
struct Claimed {
  std::string server_id;
  std::string server_secret;  // a secret: never log or show it
  Owner owner;
  std::vector<PublicKey> keys;
};

inline auto json_record(json::Tag<Claimed>) {
  return json::record<Claimed>("Claimed", json::field("server_id", &Claimed::server_id),
                               json::field("server_secret", &Claimed::server_secret),
                               json::field("owner", &Claimed::owner), json::field("keys", &Claimed::keys))
      .objects_only();
}

// Whether the server is linked (a Link is present).
bool is_linked(const AppState& state);

// An independent copy of `keys`.
std::vector<PublicKey> clone_public_keys(const std::vector<PublicKey>& keys);

// Stores `server_id` and the key list in `db` (the caller's section), then
// replaces `link` while the section still holds the database. A failed write returns the database error; a failure of
// the second write leaves the new server_id stored and `link` unchanged.
Status store_service_keys(db::Database& db, AppState& state, std::string server_id, std::vector<PublicKey> keys);

// Stores an accepted claim in `db` (the caller's section): server_id, key list, secret and the owner's row
// (role owner, status active; an existing row of that account keeps its id,
// created_at and grants) in one transaction, and replaces `link` only after
// it committed. On failure nothing is stored and memory is unchanged.
// Sets no client credentials: the caller does that once this succeeded.
Status save_claim(db::Database& db, AppState& state, const Claimed& claimed);

// The stored form of a key list: compact JSON, one {"kid":..,"key":..}
// object per key in list order, "[]" when empty. Fails only on text that is
// not valid UTF-8.
Result<std::string> write_stored_keys(const std::vector<PublicKey>& keys);

// Reads the stored form back with the account-service reading rules (white
// space around the array, unknown members skipped, duplicates refused, the
// two-element array form of a key accepted). Errors name "struct PublicKey".
Result<std::vector<PublicKey>> read_stored_keys(std::string_view json);

}  // namespace quillmar::shared
