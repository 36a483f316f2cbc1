/*
 * Checks settings kept as rows of a database table, and the values in the shared state that mirror
 * some of them. The state follows a row only once its write has succeeded, and the relay wake-up
 * is tied to the same condition. A state opened later on the same folder takes its relay flag from
 * the stored row.
 */
#include "shared/typed_settings.h"

#include "state_support.h"

namespace quillmar::shared {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::open_test_state;
using quillmar::testing::query_int;
using quillmar::testing::TempDir;

TEST(SettingsTest, ReadsAndUpserts) {
  TempDir dir;
  db::Database db = open_db(dir);
  // The star unwraps the result; the optional inside tells an absent key from one stored with
  // empty text.
  EXPECT_EQ(*get_setting(db, "never"), std::nullopt);
  ASSERT_TRUE(set_setting(db, "empty", "").ok());
  EXPECT_EQ(*get_setting(db, "empty"), std::optional<std::string>(""));
  ASSERT_TRUE(set_setting(db, "k", "first").ok());
  ASSERT_TRUE(set_setting(db, "k", "second").ok());
  EXPECT_EQ(*get_setting(db, "k"), std::optional<std::string>("second"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
}

TEST(SettingsTest, ScanIntervalIsAStrictIntegerOrSixty) {
  // A sign is accepted and negative values pass through unclamped. Blanks, fractions, units and
  // numbers outside int64_t give 60: 9223372036854775807 is kept, one more is not.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 60},
      {"15", 15},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"10080", 10080},
      {" 15", 60},
      {"15 ", 60},
      {"1.5", 60},
      {"15m", 60},
      {"abc", 60},
      {"", 60},
      {"+", 60},
      {"-", 60},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 60},
      {"-9223372036854775809", 60},
  };
  TempDir dir;
  db::Database db = open_db(dir);
  for (const auto& [value, minutes] : cases) {
    // Emptying the table makes the case without a value read an absent key.
    exec(db, "DELETE FROM settings");
    if (value) {
      ASSERT_TRUE(set_setting(db, "scan_interval_minutes", *value).ok());
    }
    auto read = read_scan_interval(db);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, minutes) << value.value_or("<absent>");
  }
  // Only absent or malformed text falls back to 60; a query that fails is handed on as an error.
  exec(db, "DROP TABLE settings");
  auto failed = read_scan_interval(db);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "no such table: settings");
}

TEST(SettingsTest, ServerNameIsStoredAsGivenAndShown) {
  TempDir dir;
  auto state = open_test_state(dir);
  ASSERT_TRUE(set_server_name(*state->database.lock(), *state, "  Living room  ").ok());
  EXPECT_EQ(state->server_info.read()->name, "  Living room  ");
  EXPECT_EQ(state->server_info.read()->version, "1.1.0");
  EXPECT_EQ(*get_setting(*state->database.lock(), "name"), std::optional<std::string>("  Living room  "));
}

TEST(SettingsTest, FailedWritesLeaveMemoryAlone) {
  TempDir dir;
  auto state = open_test_state(dir);
  ASSERT_TRUE(set_server_name(*state->database.lock(), *state, "Den").ok());
  // The trigger refuses updates but lets inserts pass. The "name" row exists since "Den", so the
  // rename is an update, while the first relay write still goes through.
  exec(*state->database.lock(),
       "CREATE TRIGGER no_writes BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
  // Taken before both switches, so the difference at the end counts their wake-ups.
  auto ticket = state->relay_changed.ticket();

  Status renamed = set_server_name(*state->database.lock(), *state, "Attic");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().to_string(), "settings are read-only");
  EXPECT_EQ(state->server_info.read()->name, "Den");

  ASSERT_TRUE(set_relay_enabled(*state->database.lock(), *state, false).ok());  // a new row: an insert
  Status relay = set_relay_enabled(*state->database.lock(), *state, true);      // now an update, refused
  ASSERT_FALSE(relay.ok());
  EXPECT_FALSE(state->relay_enabled.load());
  // One wake-up for the successful switch, none for the refused one.
  EXPECT_EQ(state->relay_changed.ticket(), ticket + 1);
}

TEST(SettingsTest, RelaySwitchIsStoredAndReadBackAtTheNextStart) {
  TempDir dir;
  {
    // The scope ends this state before the folder is opened again, so the flag has to come from
    // the database.
    auto state = open_test_state(dir);
    ASSERT_TRUE(set_relay_enabled(*state->database.lock(), *state, false).ok());
    EXPECT_FALSE(state->relay_enabled.load());
    EXPECT_EQ(*get_setting(*state->database.lock(), "relay"), std::optional<std::string>("off"));
  }
  {
    auto state = open_test_state(dir);
    EXPECT_FALSE(state->relay_enabled.load());
    ASSERT_TRUE(set_relay_enabled(*state->database.lock(), *state, true).ok());
    EXPECT_EQ(*get_setting(*state->database.lock(), "relay"), std::optional<std::string>("on"));
  }
  auto state = open_test_state(dir);
  EXPECT_TRUE(state->relay_enabled.load());
}

}  // namespace
}  // namespace quillmar::shared
