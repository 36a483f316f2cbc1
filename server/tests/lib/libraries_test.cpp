/*
 * Runs library upserts against a fresh database in a temporary folder for each test. The path is
 * the identity of a row, and the returned id tells whether a row was added or an old one updated.
 */
#include "lib/libraries.h"

#include "support.h"

namespace quillmar::lib {
namespace {

using quillmar::testing::open_db;
using quillmar::testing::query_int;
using quillmar::testing::query_text;
using quillmar::testing::TempDir;

TEST(UpsertLibraryTest, PathDecidesBetweenNewRowAndUpdate) {
  TempDir dir;
  db::Database db = open_db(dir);
  EXPECT_EQ(*upsert_library(db, "Films", "movies", "/media/films"), 1);
  EXPECT_EQ(*upsert_library(db, "Shows", "shows", "/media/shows"), 2);
  // The same path keeps its id and takes the new name and kind.
  EXPECT_EQ(*upsert_library(db, "TV", "shows", "/media/films"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM libraries"), 2);
  EXPECT_EQ(query_text(db, "SELECT name || '|' || kind FROM libraries WHERE id = 1"), "TV|shows");
}

TEST(UpsertLibraryTest, TableRefusesAnUnknownKind) {
  TempDir dir;
  db::Database db = open_db(dir);
  auto r = upsert_library(db, "Films", "film", "/media/films");
  // The kind is checked by the table's own constraint, whose message reaches the caller unchanged,
  // and the refused row isn't stored.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "CHECK constraint failed: kind IN ('movies', 'shows')");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM libraries"), 0);
}

}  // namespace
}  // namespace quillmar::lib
