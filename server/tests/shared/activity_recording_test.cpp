/*
 * Runs the activity log's writer and reader against a new temporary database in each test and
 * checks the stored rows with plain SQL. Entries go in through record_activity, which returns
 * nothing to check, so a failed insert shows only as a captured log line; they come back through
 * newest_activity, which can fail. The connection is reached through a guard from
 * state->database.lock(), held either for a run of statements or for a single one.
 */
#include "shared/activity_recording.h"

#include <mutex>

#include "core/log.h"
#include "state_support.h"

namespace quillmar::shared {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_test_state;
using quillmar::testing::query_int;
using quillmar::testing::query_text;
using quillmar::testing::TempDir;

// The log is set up once per process, however many tests call this. The test that compares log
// text calls it before capturing output.
void log_warnings_plainly() {
  static std::once_flag once;
  std::call_once(once, [] { log::init_with(*log::Filter::parse("warn"), false); });
}

TEST(ActivityTest, FirstEntryIsOneAndAnyTextIsStoredAsGiven) {
  TempDir dir;
  auto state = open_test_state(dir);
  int64_t before = query_int(*state->database.lock(), "SELECT unixepoch()");
  auto db = state->database.lock();
  record_activity(*db, "", "");
  record_activity(*db, "play", "Ann started \"Heat\" \xF0\x9F\x8E\xAC");
  EXPECT_EQ(query_int(*db, "SELECT MIN(id) FROM activity"), 1);
  EXPECT_EQ(query_text(*db, "SELECT kind || '|' || message FROM activity WHERE id = 1"), "|");
  EXPECT_EQ(query_text(*db, "SELECT message FROM activity WHERE id = 2"), "Ann started \"Heat\" \xF0\x9F\x8E\xAC");
  // The timestamp is bracketed by two readings of the database's own clock, because a second may
  // tick over between the statements.
  EXPECT_GE(query_int(*db, "SELECT at FROM activity WHERE id = 2"), before);
  EXPECT_LE(query_int(*db, "SELECT at FROM activity WHERE id = 2"), query_int(*db, "SELECT unixepoch()"));
}

TEST(ActivityTest, KeepsTheNewestThousand) {
  TempDir dir;
  auto state = open_test_state(dir);
  {
    // Entries 1 to 1000 in one transaction, then the 1001st through the log.
    auto db = state->database.lock();
    // Plain SQL fills the log exactly to its limit, so no entry is due for trimming yet.
    exec(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
              "INSERT INTO activity (id, kind, message) SELECT i, 'scan', 'entry ' || i FROM n");
  }
  record_activity(*state->database.lock(), "scan", "entry 1001");
  {
    auto db = state->database.lock();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM activity"), 1000);
    // 1001 entries with 1000 kept drop just the oldest, leaving ids 2 to 1001.
    EXPECT_EQ(query_int(*db, "SELECT MIN(id) FROM activity"), 2);
    EXPECT_EQ(query_int(*db, "SELECT MAX(id) FROM activity"), 1001);
  }
  // Each later entry trims the log on its own; one transaction keeps the
  // 3999 commits from costing seconds.
  auto db = state->database.lock();
  exec(*db, "BEGIN");
  for (int i = 1002; i <= 5000; ++i) record_activity(*db, "scan", "entry " + std::to_string(i));
  exec(*db, "COMMIT");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM activity"), 1000);
  // With 5000 as the newest id, the oldest one kept is 5000 - 1000 + 1 = 4001.
  EXPECT_EQ(query_int(*db, "SELECT MIN(id) FROM activity"), 4001);
  EXPECT_EQ(query_text(*db, "SELECT message FROM activity WHERE id = 5000"), "entry 5000");
}

TEST(ActivityTest, FailureIsOneWarningPerAttemptAndNeverTheCallers) {
  log_warnings_plainly();
  TempDir dir;
  auto state = open_test_state(dir);
  exec(*state->database.lock(),
       "CREATE TRIGGER no_activity BEFORE INSERT ON activity BEGIN SELECT RAISE(ABORT, 'activity is read-only'); "
       "END");
  ::testing::internal::CaptureStdout();
  {
    auto db = state->database.lock();
    record_activity(*db, "server", "Quillmar 1.1.0 started");
    // A second identical failure must be reported again, not folded into the first.
    record_activity(*db, "server", "again");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // The line is searched for as a substring, so the timestamp in front of it doesn't matter.
  const std::string line = "  WARN quillmar_server: couldn't record activity: activity is read-only\n";
  size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + line.size()), std::string::npos) << out;
  // Two matches and two newlines in total mean that nothing else was logged.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  // Nothing was stored, and the connection is usable after the failures.
  EXPECT_EQ(query_int(*state->database.lock(), "SELECT COUNT(*) FROM activity"), 0);
}

TEST(ActivityTest, NewestFirstUpToTheLimit) {
  TempDir dir;
  auto state = open_test_state(dir);
  auto db = state->database.lock();
  auto none = newest_activity(*db, 100);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Two entries in the same second keep the order of their ids.
  exec(*db, "INSERT INTO activity (id, at, kind, message) VALUES (1, 50, 'server', 'one'), (2, 70, 'play', 'two'), "
            "(3, 70, 'scan', 'three')");
  // Ids 2 and 3 share the time 70, so the higher id comes first; the limit of 2 then cuts off id
  // 1, from time 50.
  auto two = newest_activity(*db, 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, 3);
  EXPECT_EQ((*two)[0].at, 70);
  EXPECT_EQ((*two)[0].kind, "scan");
  EXPECT_EQ((*two)[0].message, "three");
  EXPECT_EQ((*two)[1].id, 2);
  auto all = newest_activity(*db, 500);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().message, "one");

  // A row that can't be read fails the whole list.
  exec(*db, "INSERT INTO activity (id, at, kind, message) VALUES (4, 80, 'server', CAST(X'FF' AS TEXT))");
  // The byte FF never occurs in valid UTF-8. The three readable rows aren't returned either: the
  // caller gets an error, not a shortened list.
  EXPECT_FALSE(newest_activity(*db, 500).ok());
}

}  // namespace
}  // namespace quillmar::shared
