/*
 * Checks how a claimed server's link is written, read back and kept in step between the settings
 * table and the state in memory. The key list is tested first as JSON text, then through
 * store_service_keys and save_claim. Triggers that abort a chosen write show how the two differ on
 * failure: store_service_keys can leave its first setting behind, while save_claim stores all or
 * nothing. In both cases memory keeps the link it had.
 */
#include "shared/link.h"

#include "shared/typed_settings.h"
#include "state_support.h"

namespace quillmar::shared {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::open_test_state;
using quillmar::testing::query_int;
using quillmar::testing::query_text;
using quillmar::testing::TempDir;

// Only the account and the username vary. The id, secret, email and keys are fixed, so the tests
// can compare them with literals.
Claimed claim_of(std::string account, std::string username) {
  return Claimed{"srv-1",
                 "secret-1",
                 Owner{std::move(account), std::move(username), "owner@example.com"},
                 {{"k1", "AAAA"}, {"k2", "BBBB"}}};
}

// Takes its own guard on the database; the tests call it only while they hold none.
std::optional<std::string> setting(AppState& state, const char* key) {
  auto v = get_setting(*state.database.lock(), key);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::nullopt;
}

TEST(StoredKeysTest, WrittenCompactlyInListOrder) {
  EXPECT_EQ(*write_stored_keys({}), "[]");
  // The text has no spaces, puts kid before key and keeps the order of the list, so it can be
  // compared as a string.
  EXPECT_EQ(*write_stored_keys({{"k1", "AAAA"}, {"k2", "BB-_"}}),
            R"([{"kid":"k1","key":"AAAA"},{"kid":"k2","key":"BB-_"}])");
  const std::pair<std::string, std::string> escapes[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"a/b \x7f", "\"a/b \x7f\""},
      {"h\xC3\xA9 \xE2\x82\xAC", "\"h\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& [kid, written] : escapes) {
    EXPECT_EQ(*write_stored_keys({{kid, "k"}}), "[{\"kid\":" + written + ",\"key\":\"k\"}]") << written;
    // What is written reads back unchanged.
    auto back = read_stored_keys(*write_stored_keys({{kid, "k"}}));
    ASSERT_TRUE(back.ok()) << written << ": " << back.error().to_string();
    EXPECT_EQ(*back, (std::vector<PublicKey>{{kid, "k"}}));
  }
}

TEST(StoredKeysTest, ReadWithTheAccountServiceRules) {
  using Keys = std::vector<PublicKey>;
  struct Case {
    std::string text;
    std::optional<Keys> keys;
    std::string error;  // when refused
  };
  // An object may hold its fields in any order, and unknown ones are skipped even when nested. An
  // array is read by position, so ["a","b"] means kid a and key b, and it must have exactly two
  // elements. A missing, repeated or wrongly typed field is refused, and so is anything but
  // whitespace after the list.
  const Case cases[] = {
      {"[]", Keys{}, ""},
      {" \n[ ]\t", Keys{}, ""},
      {R"([{"kid":"a","key":"b"}])", Keys{{"a", "b"}}, ""},
      {R"([{"key":"b","extra":[1,{"x":null}],"kid":"a"}])", Keys{{"a", "b"}}, ""},
      {R"([["a","b"],{"kid":"c","key":"d"}])", Keys{{"a", "b"}, {"c", "d"}}, ""},
      {R"([["a"]])", std::nullopt, "invalid length 1, expected struct PublicKey with 2 elements"},
      {R"([["a","b","c"]])", std::nullopt, "invalid length 3, expected struct PublicKey with 2 elements"},
      {R"([{"kid":"a"}])", std::nullopt, "missing field `key`"},
      {R"([{"kid":"a","kid":"b","key":"c"}])", std::nullopt, "duplicate field `kid`"},
      {R"([{"kid":1,"key":"c"}])", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"([{"kid":null,"key":"c"}])", std::nullopt, "expected a string"},
      {R"(["a"])", std::nullopt, "expected struct PublicKey"},
      {R"({"kid":"a","key":"b"})", std::nullopt, "expected a sequence"},
      {R"([] [])", std::nullopt, "trailing characters"},
      {R"([]x)", std::nullopt, "trailing characters"},
      {"[{\"kid\":\"a\x01\",\"key\":\"b\"}]", std::nullopt, "control character"},
      {"", std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    auto keys = read_stored_keys(c.text);
    if (c.keys) {
      ASSERT_TRUE(keys.ok()) << c.text << ": " << keys.error().to_string();
      EXPECT_EQ(*keys, *c.keys) << c.text;
    } else {
      ASSERT_FALSE(keys.ok()) << c.text;
      // Only part of the message is compared, so the exact position is left open; the next check
      // just requires that one is given.
      EXPECT_NE(keys.error().to_string().find(c.error), std::string::npos)
          << c.text << " gave " << keys.error().to_string();
      EXPECT_NE(keys.error().to_string().find(" at line "), std::string::npos) << keys.error().to_string();
    }
  }
}

TEST(LinkTest, StoringKeysLinksTheServer) {
  TempDir dir;
  auto state = open_test_state(dir);
  EXPECT_FALSE(is_linked(*state));
  // An empty list is enough to link the server: what counts is that a link exists, not that it has
  // keys.
  ASSERT_TRUE(store_service_keys(*state->database.lock(), *state, "srv-1", {}).ok());
  EXPECT_TRUE(is_linked(*state));
  EXPECT_EQ(*state->link.read(), (Link{"srv-1", {}}));
  EXPECT_EQ(setting(*state, "tessary_keys"), "[]");

  std::vector<PublicKey> keys = {{"k\"1", "AAAA"}, {"k2", "BBBB"}};
  // A copy is handed over so that keys is still there to compare with. The second call replaces
  // the empty list from the first, both in memory and in the settings.
  ASSERT_TRUE(store_service_keys(*state->database.lock(), *state, "srv-1", clone_public_keys(keys)).ok());
  EXPECT_EQ(*state->link.read(), (Link{"srv-1", keys}));
  EXPECT_EQ(setting(*state, "server_id"), "srv-1");
  EXPECT_EQ(setting(*state, "tessary_keys"), R"([{"kid":"k\"1","key":"AAAA"},{"kid":"k2","key":"BBBB"}])");
}

TEST(LinkTest, FailedKeyWriteKeepsTheOldLinkInMemory) {
  TempDir dir;
  auto state = open_test_state(dir);
  // This first call creates both rows before the trigger exists. The next write of tessary_keys
  // therefore changes an existing row, which is what the UPDATE trigger catches.
  ASSERT_TRUE(store_service_keys(*state->database.lock(), *state, "srv-1", {{"k1", "AAAA"}}).ok());
  exec(*state->database.lock(), "CREATE TRIGGER no_keys BEFORE UPDATE ON settings WHEN NEW.key = 'tessary_keys' "
                                "BEGIN SELECT RAISE(ABORT, 'keys are read-only'); END");
  Status s = store_service_keys(*state->database.lock(), *state, "srv-2", {{"k2", "BBBB"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "keys are read-only");
  // The link in memory changes only after both settings are written, so the failed second write
  // leaves srv-1 and its key in use.
  EXPECT_EQ(*state->link.read(), (Link{"srv-1", {{"k1", "AAAA"}}}));
  EXPECT_EQ(setting(*state, "server_id"), "srv-2");  // the first write stands, as documented
}

TEST(SaveClaimTest, NextStartFindsTheServerLinkedWithCredentials) {
  TempDir dir;
  {
    // The scope ends the first state, so the second one below can learn of the claim only from the
    // database.
    auto state = open_test_state(dir);
    ASSERT_TRUE(save_claim(*state->database.lock(), *state, claim_of("acct-1", "ann")).ok());
    EXPECT_TRUE(is_linked(*state));
    auto db = state->database.lock();
    EXPECT_EQ(query_text(*db, "SELECT account_id || '|' || username || '|' || email || '|' || role || '|' || status "
                              "FROM users"),
              "acct-1|ann|owner@example.com|owner|active");
  }
  // This client is new and has no credentials yet; those found on it below were loaded from the
  // settings at start.
  auto client = std::make_shared<tessary::TessaryClient>("https://tessary.test/api/v1");
  auto state = open_test_state(dir, client);
  EXPECT_EQ(*state->link.read(), (Link{"srv-1", {{"k1", "AAAA"}, {"k2", "BBBB"}}}));
  auto creds = tessary::tessary_credentials(*client);
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->server_id, "srv-1");
  EXPECT_EQ(creds->server_secret, "secret-1");
}

TEST(SaveClaimTest, ExistingPersonBecomesOwnerAndOthersStayAsTheyAre) {
  TempDir dir;
  auto state = open_test_state(dir);
  // Person 7 has the account that claims the server, 8 is already an owner under another account,
  // and 9 is a pending viewer. The grants for 7 and 9 show whether a claim disturbs access given
  // earlier.
  exec(*state->database.lock(), R"(
    INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '/m');
    INSERT INTO users (id, account_id, username, email, role, status, created_at)
      VALUES (7, 'acct-1', 'old-name', 'old@example.com', 'viewer', 'pending', 100),
             (8, 'acct-2', 'bob', 'bob@example.com', 'owner', 'active', 200),
             (9, 'acct-3', 'cy', 'cy@example.com', 'viewer', 'pending', 300);
    INSERT INTO grants (user_id, library_id) VALUES (7, 1), (9, 1);
  )");
  ASSERT_TRUE(save_claim(*state->database.lock(), *state, claim_of("acct-1", "ann")).ok());
  auto db = state->database.lock();
  // The row is updated in place: name, email, role and status come from the claim, while id 7 and
  // the creation time 100 stay. A new row would have another id, and the grant that refers to 7
  // would no longer belong to this person.
  EXPECT_EQ(query_text(*db, "SELECT id || '|' || username || '|' || email || '|' || role || '|' || status || '|' || "
                            "created_at FROM users WHERE account_id = 'acct-1'"),
            "7|ann|owner@example.com|owner|active|100");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM grants WHERE user_id = 7"), 1);
  // A claim doesn't demote anyone: bob remains an owner, so the server now has two.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(id || ':' || username || ':' || role || ':' || status || ':' || "
                            "created_at, ' ') FROM (SELECT * FROM users WHERE id <> 7 ORDER BY id)"),
            "8:bob:owner:active:200 9:cy:viewer:pending:300");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM grants WHERE user_id = 9"), 1);
}

// The owner's row is written last; when it fails, none of the link's
// settings may stay behind and memory keeps the link it had.
TEST(SaveClaimTest, FailureOfTheOwnerRowStoresNothing) {
  TempDir dir;
  auto state = open_test_state(dir);
  // The account is not in the table yet, so the claim has to insert a row and runs into the
  // trigger.
  exec(*state->database.lock(),
       "CREATE TRIGGER no_people BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'people are read-only'); END");
  Status s = save_claim(*state->database.lock(), *state, claim_of("acct-1", "ann"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "people are read-only");
  EXPECT_FALSE(is_linked(*state));
  // The fresh database had none of these settings, so their absence shows that the writes made
  // before the failure were undone.
  EXPECT_EQ(setting(*state, "server_id"), std::nullopt);
  EXPECT_EQ(setting(*state, "tessary_keys"), std::nullopt);
  EXPECT_EQ(setting(*state, "server_secret"), std::nullopt);

  // A restart still finds an unlinked server that can be claimed.
  state.reset();
  // The first state is gone, so the new state and client know only what the database kept.
  auto client = std::make_shared<tessary::TessaryClient>("https://tessary.test/api/v1");
  auto again = open_test_state(dir, client);
  EXPECT_FALSE(is_linked(*again));
  EXPECT_FALSE(tessary::tessary_credentials(*client).ok());

  // And a claim that goes through afterwards is whole.
  exec(*again->database.lock(), "DROP TRIGGER no_people");
  // The same claim is repeated on the reopened database; nothing left by the failed attempt may
  // stand in its way.
  ASSERT_TRUE(save_claim(*again->database.lock(), *again, claim_of("acct-1", "ann")).ok());
  EXPECT_EQ(setting(*again, "server_secret"), "secret-1");
}

TEST(SaveClaimTest, FailedClaimKeepsAnEarlierLink) {
  TempDir dir;
  auto state = open_test_state(dir);
  // This stores an id and keys but no secret. The claim below must therefore insert server_secret,
  // and the trigger stops just that write while the other settings can still be changed.
  ASSERT_TRUE(store_service_keys(*state->database.lock(), *state, "srv-0", {{"k0", "ZZZZ"}}).ok());
  exec(*state->database.lock(), "CREATE TRIGGER no_secret BEFORE INSERT ON settings WHEN NEW.key = 'server_secret' "
                                "BEGIN SELECT RAISE(ABORT, 'no secrets here'); END");
  ASSERT_FALSE(save_claim(*state->database.lock(), *state, claim_of("acct-1", "ann")).ok());
  EXPECT_EQ(*state->link.read(), (Link{"srv-0", {{"k0", "ZZZZ"}}}));
  // The id and the keys must both be the earlier ones. A mix of srv-0 with the claim's keys, or
  // the reverse, would leave a link that belongs to no server.
  EXPECT_EQ(setting(*state, "server_id"), "srv-0");
  EXPECT_EQ(setting(*state, "tessary_keys"), R"([{"kid":"k0","key":"ZZZZ"}])");
  EXPECT_EQ(query_int(*state->database.lock(), "SELECT COUNT(*) FROM users"), 0);
}

TEST(LinkTest, ClonedKeysAreIndependent) {
  std::vector<PublicKey> keys = {{"a", "b"}};
  auto copy = clone_public_keys(keys);
  // The original is changed after the copy is made; if the two shared their text, the copy would
  // show the change.
  keys[0].kid = "changed";
  EXPECT_EQ(copy, (std::vector<PublicKey>{{"a", "b"}}));
}

}  // namespace
}  // namespace quillmar::shared
