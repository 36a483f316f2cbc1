/*
 * Follows one library's scan row through its life: never scanned, running, finished with a report,
 * restarted, then failed with an error. Starting and finishing write the row, and the status query
 * reads it back along with the library's path and total item size. Stored reports are also parsed
 * on their own, with malformed text giving no value.
 */
#include "db/library_scans.h"

#include "support.h"

namespace quillmar::db {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::query_text;
using quillmar::testing::TempDir;

TEST(LibraryScansTest, RowGoesFromRunningToFinishedOrFailed) {
  TempDir dir;
  db::Database db = open_db(dir);
  exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (4, 'Films', 'movies', '/m');"
           "INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (4, 'movie', 'a', '/m/a', 10),"
           " (4, 'movie', 'b', '/m/b', 32);");

  auto never = library_scan_status(db, 4);
  ASSERT_TRUE(never.ok() && *never);
  EXPECT_EQ((*never)->path, "/m");
  // The size is the sum over the library's items: 10 + 32 = 42.
  EXPECT_EQ((*never)->size, 42);
  EXPECT_FALSE((*never)->last_scan);

  ASSERT_TRUE(start_scan_row(db, 4, 100).ok());
  ASSERT_TRUE(finish_scan_row(db, 4, 105, std::string(R"({"skipped":2})"), std::nullopt).ok());
  auto finished = library_scan_status(db, 4);
  ASSERT_TRUE(finished.ok() && *finished && (*finished)->last_scan);
  // This reference points into the finished result, which has to stay alive while it is used.
  const LastScan& last = *(*finished)->last_scan;
  EXPECT_EQ(last.started_at, 100);
  EXPECT_EQ(last.finished_at, 105);
  ASSERT_TRUE(last.report);
  EXPECT_EQ((*last.report)["skipped"], 2);
  EXPECT_FALSE(last.error);

  // A new start clears the previous outcome.
  ASSERT_TRUE(start_scan_row(db, 4, 200).ok());
  // Without quote(), a single NULL column would turn the whole concatenation into NULL.
  EXPECT_EQ(query_text(db, "SELECT started_at || '|' || quote(finished_at) || '|' || quote(report) FROM library_scans"),
            "200|NULL|NULL");
  ASSERT_TRUE(finish_scan_row(db, 4, 201, std::nullopt, std::string("can't open /m: gone")).ok());
  auto failed = library_scan_status(db, 4);
  ASSERT_TRUE(failed.ok() && *failed && (*failed)->last_scan);
  EXPECT_FALSE((*failed)->last_scan->report);
  EXPECT_EQ((*failed)->last_scan->error, "can't open /m: gone");

  // An unknown library reads as a successful but empty status, whereas starting a scan for it
  // fails on the foreign key.
  EXPECT_FALSE(*library_scan_status(db, 5));
  auto orphan = start_scan_row(db, 5, 1);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().to_string(), "FOREIGN KEY constraint failed");
}

TEST(LibraryScansTest, StoredReportIsAnyJsonValue) {
  EXPECT_FALSE(read_stored_report(std::nullopt));
  EXPECT_FALSE(read_stored_report(std::string("{\"a\":")));
  EXPECT_FALSE(read_stored_report(std::string("")));
  // The space after the comma disappears because dump() writes the parsed value, not the stored
  // text.
  EXPECT_EQ(read_stored_report(std::string("[1, 2]"))->dump(), "[1,2]");
  EXPECT_EQ(read_stored_report(std::string("7"))->dump(), "7");
}

}  // namespace
}  // namespace quillmar::db
