// The one shared state of the running server, and the small types it holds.
//
// `open_state` builds it once at start-up; every route, task and the relay
// tunnel then share it through one std::shared_ptr until the process ends.
// Each field says how it is guarded. Rules for every user:
//   - no blocking lock (database, link, server_info, latest_version,
//     system_config, scanning, the session maps) is held across a co_await;
//     `claim_lock` is the one lock meant to be held across a wait;
//   - the database is reached only through the sections of db/section.h
//     (shared/state_sections.h for tasks), never by taking its mutex by hand;
//   - where the database mutex and the `link` lock are both needed, the
//     database mutex is taken first.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async_sync.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_record.h"
#include "core/locked.h"
#include "core/task.h"
#include "db/database.h"
#include "sessions/sessions.h"
#include "tessary/client.h"

namespace quillmar::shared {

// One signing key of the account service.
struct PublicKey {
  std::string kid;
  std::string key;  // 32-byte Ed25519 public key, base64url without padding
  bool operator==(const PublicKey&) const = default;
};

// Read as {"kid":..,"key":..} or as the array [kid, key].
inline auto json_record(json::Tag<PublicKey>) {
  return json::record<PublicKey>("PublicKey", json::field("kid", &PublicKey::kid), json::field("key", &PublicKey::key));
}

// A key of the link as the token check uses it. The curve check costs
// big-number arithmetic, so it is done once, when the link is built.
struct TokenKey {
  enum class Form {
    Usable,       // 32 bytes that decode to a curve point
    Undecodable,  // not base64url text
    NotAPoint,    // decodes, but to the wrong length or to no point
  };
  std::string kid;
  Form form = Form::NotAPoint;
  std::array<unsigned char, 32> bytes{};  // the decoded key when usable
  bool operator==(const TokenKey&) const = default;
};

// The server's identity as the token check needs it; present means linked.
// The keys are fixed once built, so their checked forms always match them.
struct Link {
  Link(std::string server_id, std::vector<PublicKey> keys);

  const std::vector<PublicKey>& keys() const { return keys_; }
  // One entry per key, in the order of keys().
  const std::vector<TokenKey>& token_keys() const { return token_keys_; }
  bool operator==(const Link&) const = default;

  std::string server_id;

 private:
  std::vector<PublicKey> keys_;
  std::vector<TokenKey> token_keys_;
};

// What the server says about itself.
struct ServerInfo {
  std::string name;
  std::string version;
  std::vector<std::string> addresses;  // URLs
};

// How the server was installed, in this order.
enum class InstallKind { Native, Docker, Binary };

// "native", "docker" or "binary".
std::string_view install_kind_text(InstallKind kind);

struct SystemConfig {
  std::string data_dir;  // a path
  std::string bind;
  bool relay_forced_off = false;
  InstallKind install = InstallKind::Binary;
};

// "data", "0.0.0.0:32600", not forced off, binary.
SystemConfig default_system_config();

// "Quillmar".
std::string default_server_name();

// Seconds since the Unix epoch; 0 when the clock stands before 1970.
using quillmar::unix_now;
using quillmar::unix_seconds;

inline constexpr size_t TICKET_KEY_LENGTH = 32;
using TicketKey = std::array<uint8_t, TICKET_KEY_LENGTH>;

// "stored ticket key has the wrong length".
Error ticket_key_length_error();

// `json_error` with "reading stored Tessary keys" in front of it.
Error stored_keys_context(Error json_error);

// The read-only connections of the state: one per thread of the blocking
// pool's Read lane, where `with_reader` runs its sections.
inline constexpr size_t READERS = READ_LANE_THREADS;

struct AppState {
  // Takes the writing connection; `open_state` fills in the rest.
  explicit AppState(db::Database connection) : database(std::move(connection)) {}

  // Never change after start-up; read without a lock.
  std::string tessary_public_url;
  std::string web_url;

  // The one connection of the process that writes; used in sections only.
  Locked<db::Database> database;

  // Read-only connections for the read routes (see `with_reader`); none for
  // a database in memory.
  db::ReaderPool readers;

  // Absent until the server is claimed; replaced by store_service_keys.
  RwLocked<std::optional<Link>> link;

  // Key of the stream tickets; never changes after start-up.
  TicketKey ticket_key{};

  // The account-service client; may be null only in a state built without
  // one. The pointer never changes; its credentials have their own lock.
  std::shared_ptr<tessary::TessaryClient> client;

  RwLocked<ServerInfo> server_info;

  // Keeps two claims from overlapping; held across the account-service call.
  AsyncMutex claim_lock;

  // The newest released version as last reported; memory only.
  RwLocked<std::optional<std::string>> latest_version;

  sessions::Sessions sessions;

  // Ids of the libraries whose scan is running.
  Locked<std::set<int64_t>> scanning;

  // Woken by set_relay_enabled; the relay supervisor waits on it.
  Notify relay_changed;

  // Unix seconds at which the state was built.
  int64_t started_at = 0;

  // Filled by the start-up right after open_state, fixed from then on.
  RwLocked<SystemConfig> system_config{default_system_config()};

  std::atomic<bool> relay_connected{false};
  std::atomic<bool> relay_enabled{true};
};

// A copy of `server_info`, taken under its lock.
ServerInfo server_info_now(const AppState& state);

// Builds the state from the connection (moved in), the client and the two
// public URLs, reading the ticket key (created and stored on the first start),
// the link, the credentials, the relay switch and the name from the settings,
// and opens READERS read-only connections beside it. Blocking: call it on the
// blocking pool, never on an I/O thread.
// Errors: a database error; the ticket key's decoding error or
// "stored ticket key has the wrong length"; "reading stored Tessary keys"
// with the JSON error as its cause. On error the connection is closed.
Result<std::shared_ptr<AppState>> open_state(db::Database database, std::shared_ptr<tessary::TessaryClient> client,
                                             std::string tessary_public_url, std::string web_url);

}  // namespace quillmar::shared
