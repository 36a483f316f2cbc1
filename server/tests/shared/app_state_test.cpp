/*
 * Builds an AppState from settings already stored in a temporary database and checks what it takes
 * from them: ticket key, link, client credentials, relay switch and server name. Settings have to
 * be in place before open_state runs, because it reads them while building the state. Bad stored
 * values and database errors must come back as errors with exact texts. The last test checks small
 * helpers for time, names and error texts.
 */
#include "shared/app_state.h"

#include <optional>
#include <string>

#include "core/base64url.h"
#include "shared/link.h"
#include "shared/typed_settings.h"
#include "state_support.h"

namespace quillmar::shared {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::open_test_state;
using quillmar::testing::TempDir;

// Stores `settings` in a fresh database of `dir`, then builds the state on it.
Result<std::shared_ptr<AppState>> state_with(const TempDir& dir,
                                             const std::vector<std::pair<std::string, std::string>>& settings,
                                             std::shared_ptr<tessary::TessaryClient> client = nullptr) {
  // The connection that writes the settings is then moved into the state, so it can't be used here
  // afterwards.
  db::Database db = open_db(dir);
  for (const auto& [key, value] : settings) EXPECT_TRUE(set_setting(db, key, value).ok());
  return open_state(std::move(db), std::move(client), "https://tessary.test", "https://web.test");
}

// Reads one setting through a connection of its own, so the result is what the database file holds
// and not what a state has in memory. An absent key gives nothing; a failed read also gives
// nothing, but fails the test as well.
std::optional<std::string> stored(const TempDir& dir, const std::string& key) {
  db::Database db = open_db(dir);
  auto v = get_setting(db, key);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::nullopt;
}

TEST(OpenStateTest, TicketKeyIsMadeOnceAndKept) {
  TempDir dir;
  TicketKey first;
  {
    // The inner scope ends this state before the file is read and opened again, so the key can
    // outlive it only through the database.
    auto state = open_test_state(dir);
    ASSERT_TRUE(state);
    first = state->ticket_key;
  }
  auto text = stored(dir, "ticket_key");
  ASSERT_TRUE(text);
  // 32 bytes are 256 bits; at 6 bits per character that takes 43 characters without padding.
  EXPECT_EQ(text->size(), 43u);
  auto bytes = base64url::decode(*text);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(reinterpret_cast<const char*>(first.data()), first.size()));

  auto again = open_test_state(dir);
  ASSERT_TRUE(again);
  // The key in memory and the stored text are both compared, so a second start may neither make a
  // new key nor rewrite the old one in another form.
  EXPECT_EQ(again->ticket_key, first);
  EXPECT_EQ(stored(dir, "ticket_key"), text);
}

TEST(OpenStateTest, StoredTicketKeyMustBeStrictBase64urlOf32Bytes) {
  const std::string good(43, 'A');
  struct Case {
    std::string stored;
    std::optional<std::string> error;  // nothing: accepted
  };
  // 43 characters carry 258 bits, 2 more than 32 bytes need, so the low two bits of the last one
  // must be zero. Q is 16 (010000) and passes; B is 1 (000001) and is refused. 41 characters is a
  // length no base64 text can have, while 42 and 44 decode well and fail only the check for 32
  // bytes. Padding counts as an invalid character, here at offset 43.
  const Case cases[] = {
      {good, std::nullopt},
      {std::string(42, 'A') + "Q", std::nullopt},  // the last character's unused bits are zero
      {std::string(42, 'A') + "B", "invalid base64url: its last character has bits set beyond the data"},
      {good + "=", "invalid base64url character at offset 43"},
      {std::string(10, 'A') + "+" + std::string(32, 'A'), "invalid base64url character at offset 10"},
      {std::string(10, 'A') + "/" + std::string(32, 'A'), "invalid base64url character at offset 10"},
      {std::string(41, 'A'), "invalid base64url length"},
      {std::string(42, 'A'), "stored ticket key has the wrong length"},  // 31 bytes
      {std::string(44, 'A'), "stored ticket key has the wrong length"},  // 33 bytes
      {"", "stored ticket key has the wrong length"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so no key from an earlier case is found.
    TempDir dir;
    auto state = state_with(dir, {{"ticket_key", c.stored}});
    if (!c.error) {
      ASSERT_TRUE(state.ok()) << c.stored << ": " << state.error().to_string();
      // Encoding the loaded key again must give the stored text, which shows that every byte
      // arrived unchanged.
      EXPECT_EQ(base64url::encode(std::string(reinterpret_cast<const char*>((*state)->ticket_key.data()), 32)),
                c.stored);
    } else {
      ASSERT_FALSE(state.ok()) << c.stored;
      EXPECT_EQ(state.error().to_string(), *c.error) << c.stored;
      // A refused key is never replaced.
      EXPECT_EQ(stored(dir, "ticket_key"), c.stored);
    }
  }
}

TEST(OpenStateTest, LinkAndCredentialsComeFromTheSettings) {
  const std::string two_keys = R"([{"kid":"k1","key":"AAA"},{"kid":"k2","key":"BBB"}])";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<Link> link;
    bool credentials;
  };
  // A link needs both server_id and tessary_keys; an empty key list still counts as one.
  // Credentials need the link and server_secret together, so a secret beside only one of the two
  // others is not used.
  const Case cases[] = {
      {"fresh", {}, std::nullopt, false},
      {"server id alone", {{"server_id", "s1"}, {"server_secret", "sec"}}, std::nullopt, false},
      {"keys alone", {{"tessary_keys", two_keys}, {"server_secret", "sec"}}, std::nullopt, false},
      {"empty key list", {{"server_id", "s1"}, {"tessary_keys", " [] "}}, Link{"s1", {}}, false},
      {"no secret",
       {{"server_id", "s1"}, {"tessary_keys", two_keys}},
       Link{"s1", {{"k1", "AAA"}, {"k2", "BBB"}}},
       false},
      {"all three",
       {{"server_id", "s1"}, {"tessary_keys", two_keys}, {"server_secret", "sec"}},
       Link{"s1", {{"k1", "AAA"}, {"k2", "BBB"}}},
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto client = std::make_shared<tessary::TessaryClient>("https://tessary.test/api/v1");
    auto state = state_with(dir, c.settings, client);
    ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().to_string();
    EXPECT_EQ(*(*state)->link.read(), c.link) << c.name;
    EXPECT_EQ(is_linked(**state), c.link.has_value()) << c.name;
    EXPECT_EQ((*state)->client, client) << c.name;
    // The credentials are set on the very client passed in, so the test can read them from its own
    // pointer.
    auto creds = tessary::tessary_credentials(*client);
    EXPECT_EQ(creds.ok(), c.credentials) << c.name;
    if (c.credentials) {
      EXPECT_EQ(creds->server_id, "s1");
      EXPECT_EQ(creds->server_secret, "sec");
    } else {
      EXPECT_EQ(creds.error().to_string(), "server isn't claimed yet");
    }
  }
}

TEST(OpenStateTest, UnreadableStoredKeysStopWithTheJsonError) {
  struct Case {
    const char* stored;
    const char* cause;
  };
  // The position is part of the expected text. In "not json" the n could begin null, so the o at
  // column 2 is the first wrong character; in the second case column 13 is the brace that closes
  // the object without a key.
  const Case cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {R"([{"kid":"k1"}])", "missing field `key` at line 1 column 13"},
      {R"({"kid":"k1","key":"x"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto client = std::make_shared<tessary::TessaryClient>("https://tessary.test/api/v1");
    // The id and the secret are stored too, so the keys are the only thing wrong with this link.
    auto state = state_with(dir, {{"server_id", "s1"}, {"tessary_keys", c.stored}, {"server_secret", "x"}}, client);
    ASSERT_FALSE(state.ok()) << c.stored;
    // The chain runs from the outside in: first the context that says what was being read, then
    // the JSON error. message() gives the first alone.
    ASSERT_EQ(state.error().chain().size(), 2u) << state.error().to_string();
    EXPECT_EQ(state.error().message(), "reading stored Tessary keys");
    EXPECT_EQ(state.error().chain()[1], c.cause);
  }
}

// The stored text is compared as it is, without trimming or folding case. A missing row and an
// empty value both leave the relay on.
TEST(OpenStateTest, RelaySwitchIsOffOnlyForExactlyOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"off", false}, {"on", true}, {"OFF", true}, {" off", true}, {"off ", true}, {"", true}};
  for (const auto& [value, enabled] : cases) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> settings;
    // No row is written for the absent case, which keeps it apart from the stored empty text.
    if (value) settings.emplace_back("relay", *value);
    auto state = state_with(dir, settings);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ((*state)->relay_enabled.load(), enabled) << value.value_or("<absent>");
    // The switch only permits the relay; a new state starts unconnected whatever the setting says.
    EXPECT_FALSE((*state)->relay_connected.load());
  }
}

TEST(OpenStateTest, StartsWithTheStoredNameAndDefaults) {
  {
    TempDir dir;
    auto state = state_with(dir, {});
    ASSERT_TRUE(state.ok());
    auto info = (*state)->server_info.read();
    EXPECT_EQ(info->name, "Quillmar");
    EXPECT_EQ(info->version, "1.1.0");
    EXPECT_TRUE(info->addresses.empty());
  }
  TempDir dir;
  auto state = state_with(dir, {{"name", "  Den  "}});
  ASSERT_TRUE(state.ok());
  const AppState& s = **state;
  // The stored name keeps its surrounding spaces; loading doesn't trim it.
  EXPECT_EQ(s.server_info.read()->name, "  Den  ");
  EXPECT_EQ(s.tessary_public_url, "https://tessary.test");
  EXPECT_EQ(s.web_url, "https://web.test");
  EXPECT_FALSE(s.latest_version.read()->has_value());
  EXPECT_TRUE((*state)->scanning.lock()->empty());
  EXPECT_TRUE((*state)->sessions.sessions.empty());
  auto config = s.system_config.read();
  EXPECT_EQ(config->data_dir, "data");
  EXPECT_EQ(config->bind, "0.0.0.0:32600");
  EXPECT_FALSE(config->relay_forced_off);
  EXPECT_EQ(config->install, InstallKind::Binary);
  EXPECT_GT(s.started_at, 0);
  EXPECT_TRUE((*state)->database.lock()->is_open());
}

TEST(OpenStateTest, DatabaseErrorOfASettingsReadStopsIt) {
  TempDir dir;
  db::Database db = open_db(dir);
  // The table is dropped after the database is opened, so opening succeeds and the settings read
  // is what fails. The database's message comes through with no context added.
  exec(db, "DROP TABLE settings");
  auto state = open_state(std::move(db), nullptr, "", "");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().to_string(), "no such table: settings");
}

TEST(SharedTypesTest, ClockAndTexts) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Times before 1970 are clamped to 0 and don't become negative.
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(0))), 0);
  // The 999 milliseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))), 1'700'000'000);
  EXPECT_EQ(default_server_name(), "Quillmar");
  EXPECT_EQ(install_kind_text(InstallKind::Native), "native");
  EXPECT_EQ(install_kind_text(InstallKind::Docker), "docker");
  EXPECT_EQ(install_kind_text(InstallKind::Binary), "binary");
  EXPECT_EQ(ticket_key_length_error().to_string(), "stored ticket key has the wrong length");
  EXPECT_EQ(stored_keys_context(Error("bad")).to_string(), "reading stored Tessary keys: bad");
}

}  // namespace
}  // namespace quillmar::shared
