/*
 * Builds the shared state from the settings table at start-up. The settings are read, and a
 * missing ticket key is created, through the bare connection; only then does the connection move
 * into the state and the readers open beside it. A failure on the way returns early, so callers
 * get a completely filled state or an error. Until it is returned no other task can see the state,
 * which is why its plain fields are set without a lock.
 */
#include "shared/app_state.h"

#include <sodium.h>

#include "core/base64url.h"
#include "db/section.h"

#include "shared/link.h"
#include "shared/typed_settings.h"
#include "shared/version_check.h"

namespace quillmar::shared {

namespace {

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why `text` is not strict unpadded base64url. The text is a secret: the
// message says where, never what.
Error base64url_error(std::string_view text) {
  // Looks for the first bad character, then a bad length; the order matters because the last
  // message is reached by elimination.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_base64url_char(text[i])) return Error("invalid base64url character at offset " + std::to_string(i));
  }
  // Four characters carry three bytes, so one left over holds six bits, less than a byte. A
  // 32-byte key takes 43 characters, which leaves 3.
  if (text.size() % 4 == 1) return Error("invalid base64url length");
  // For example "AB" has 12 bits for one byte, and the B sets one of the four spare bits.
  return Error("invalid base64url: its last character has bits set beyond the data");
}

// The stored ticket key, or a new one stored at once.
Result<TicketKey> load_ticket_key(db::Database& db) {
  QM_ASSIGN_OR_RETURN(auto stored, get_setting(db, "ticket_key"));
  TicketKey key{};
  if (stored) {
    auto bytes = base64url::decode(*stored);
    if (!bytes) return base64url_error(*stored);
    // Kept in a flag because the decoded bytes are wiped before either return; the copy runs only
    // on an exact match, as the array has a fixed size.
    const bool fits = bytes->size() == key.size();
    if (fits) std::copy(bytes->begin(), bytes->end(), key.begin());
    sodium_memzero(bytes->data(), bytes->size());
    if (!fits) return ticket_key_length_error();
    return key;
  }
  randombytes_buf(key.data(), key.size());
  std::string encoded = base64url::encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  Status saved = set_setting(db, "ticket_key", encoded);
  sodium_memzero(encoded.data(), encoded.size());
  // A key that couldn't be stored is not used: tickets made with it would stop verifying after a
  // restart.
  if (!saved) return std::move(saved).error();
  return key;
}

}  // namespace

std::string_view install_kind_text(InstallKind kind) {
  switch (kind) {
    case InstallKind::Native: return "native";
    case InstallKind::Docker: return "docker";
    case InstallKind::Binary: break;
  }
  return "binary";
}

SystemConfig default_system_config() { return SystemConfig{"data", "0.0.0.0:32600", false, InstallKind::Binary}; }

std::string default_server_name() { return "Quillmar"; }

Error ticket_key_length_error() { return Error("stored ticket key has the wrong length"); }

Error stored_keys_context(Error json_error) { return std::move(json_error).context("reading stored Tessary keys"); }

ServerInfo server_info_now(const AppState& state) {
  auto info = state.server_info.read();
  return *info;
}

Result<std::shared_ptr<AppState>> open_state(db::Database database, std::shared_ptr<tessary::TessaryClient> client,
                                             std::string tessary_public_url, std::string web_url) {
  // Comes before the ticket key, which may need random bytes. A return of 1 means the library was
  // already set up and is no failure.
  if (sodium_init() < 0) return Error("the random generator can't be set up");

  QM_ASSIGN_OR_RETURN(auto ticket_key, load_ticket_key(database));

  QM_ASSIGN_OR_RETURN(auto server_id, get_setting(database, "server_id"));
  QM_ASSIGN_OR_RETURN(auto stored_keys, get_setting(database, "tessary_keys"));
  std::optional<Link> link;
  // Both settings are needed; an id stored without its keys counts as not linked.
  if (server_id && stored_keys) {
    auto keys = read_stored_keys(*stored_keys);
    if (!keys) return stored_keys_context(std::move(keys).error());
    link = Link{*server_id, std::move(*keys)};
  }

  QM_ASSIGN_OR_RETURN(auto secret, get_setting(database, "server_secret"));
  // A link without its secret verifies tokens but makes no calls that name the server.
  if (client && server_id && stored_keys && secret) {
    tessary::set_tessary_credentials(*client, *server_id, *secret);
  }

  QM_ASSIGN_OR_RETURN(auto relay, get_setting(database, "relay"));
  // Only the exact text "off" disables the relay; a missing setting or other text leaves it on.
  bool relay_enabled = !(relay && *relay == "off");

  QM_ASSIGN_OR_RETURN(auto name, get_setting(database, "name"));

  // From here on `database` is moved from, and the connection is reached through the state.
  auto state = std::make_shared<AppState>(std::move(database));
  QM_CHECK(db::with_database_blocking(state->database,
                                      [&state](db::Database& db) { return state->readers.open(db, READERS); }));
  state->tessary_public_url = std::move(tessary_public_url);
  state->web_url = std::move(web_url);
  *state->link.write() = std::move(link);
  state->ticket_key = ticket_key;
  state->client = std::move(client);
  *state->server_info.write() = ServerInfo{name.value_or(default_server_name()), std::string(RUNNING_VERSION), {}};
  state->started_at = unix_now();
  state->relay_enabled.store(relay_enabled);
  return state;
}

}  // namespace quillmar::shared
