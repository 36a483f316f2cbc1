/*
 * Exercises the library queries and the folder overlap check. Tests that touch SQL open their own
 * database in a new temporary directory, so ids start at 1 and no row leaks from one test to the
 * next. They write through the functions under test or through raw SQL, then read the tables back
 * to confirm what was stored. The overlap tests need no database, since that check works on a
 * plain list of paths.
 */
#include "db/libraries.h"

#include "support.h"

namespace quillmar::db {
namespace {

using quillmar::testing::exec;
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
  // Joining both columns with a bar lets one text query show that name and kind changed together.
  EXPECT_EQ(query_text(db, "SELECT name || '|' || kind FROM libraries WHERE id = 1"), "TV|shows");
}

TEST(UpsertLibraryTest, TableRefusesAnUnknownKind) {
  TempDir dir;
  db::Database db = open_db(dir);
  auto r = upsert_library(db, "Films", "film", "/media/films");
  ASSERT_FALSE(r.ok());
  // The refusal comes from the table's own constraint, so this text changes whenever the list of
  // accepted kinds does.
  EXPECT_EQ(r.error().to_string(), "CHECK constraint failed: kind IN ('movies', 'shows')");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM libraries"), 0);
}

TEST(LibraryRowsTest, RenameAndDeleteTellWhetherTheLibraryExisted) {
  TempDir dir;
  db::Database db = open_db(dir);
  ASSERT_EQ(*upsert_library(db, "Films", "movies", "/media/films"), 1);
  // Gives library 1 one row in each dependent table, so the zero counts after the delete mean
  // something. The literal 1 relies on the id asserted above.
  exec(db, "INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (1, 'movie', 'Heat', "
           "'/media/films/h.mkv', 5);"
           "INSERT INTO users (id, account_id, username, email, role) VALUES (4, 'acc', 'v', 'v@x', 'viewer');"
           "INSERT INTO grants (user_id, library_id) VALUES (4, 1);"
           "INSERT INTO library_scans (library_id, started_at) VALUES (1, 5);");
  EXPECT_EQ(*rename_library_row(db, 1, "Films"), true);  // the same name still matches the row
  EXPECT_EQ(*rename_library_row(db, 1, "Kino"), true);
  // A missing id is a successful result holding false, not an error, which is why it can be
  // dereferenced.
  EXPECT_EQ(*rename_library_row(db, 2, "Kino"), false);
  EXPECT_EQ(query_text(db, "SELECT name FROM libraries WHERE id = 1"), "Kino");
  EXPECT_EQ(*delete_library_row(db, 2), false);
  EXPECT_EQ(*delete_library_row(db, 1), true);
  EXPECT_EQ(*delete_library_row(db, 1), false);
  // Deleting the library must also clear the rows that refer to it. A table name can't be a bound
  // parameter, hence the concatenation.
  for (const char* table : {"libraries", "items", "grants", "library_scans"}) {
    EXPECT_EQ(query_int(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Only the grant goes; the user who held it stays.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM users"), 1);
}

TEST(ListLibraryPathsTest, ByIdAsStored) {
  TempDir dir;
  db::Database db = open_db(dir);
  EXPECT_EQ(*list_library_paths(db), std::vector<LibraryPath>{});
  exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (7, 'Shows', 'shows', '/media/tv/'), "
           "(2, 'Films', 'movies', '/media/films')");
  // Id 7 was inserted before id 2, so this order shows sorting by id. The trailing slash comes
  // back untouched.
  EXPECT_EQ(*list_library_paths(db),
            (std::vector<LibraryPath>{{2, "Films", "/media/films"}, {7, "Shows", "/media/tv/"}}));
  // A name that is not UTF-8 text fails the whole list.
  exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (9, CAST(X'ff' AS TEXT), 'movies', '/x')");
  EXPECT_FALSE(list_library_paths(db).ok());
}

TEST(LibraryOverlapTest, ComponentsDecide) {
  const std::vector<LibraryPath> libraries = {{1, "Films", "/srv/media"}, {2, "Shows", "/data/tv/"}};
  // An empty message means the folder is free to use.
  struct Case {
    std::string folder;
    std::optional<std::string> message;
  };
  // "/srv/media2" and "/srv/medi" resemble "/srv/media" as text but differ in the last component,
  // so neither collides. "/" contains both libraries, yet the message names only Films, the first
  // in the list.
  const Case cases[] = {
      {"/srv/media", "Films already uses /srv/media."},
      {"/srv/media/films",
       "/srv/media/films is inside /srv/media, which the Films library already covers. Pick a folder outside it, or "
       "remove Films first."},
      {"/srv",
       "/srv contains /srv/media, the Films library. Pick a folder that doesn't include it, or remove Films first."},
      {"/", "/ contains /srv/media, the Films library. Pick a folder that doesn't include it, or remove Films first."},
      {"/srv/media2", std::nullopt},
      {"/srv/medi", std::nullopt},
      // Stored text is compared as a path: the trailing slash makes no difference.
      {"/data/tv", "Shows already uses /data/tv."},
      {"/data/tv2", std::nullopt},
      {"/data/tv/Kids", "/data/tv/Kids is inside /data/tv/, which the Shows library already covers. Pick a folder "
                        "outside it, or remove Shows first."},
      {"/elsewhere", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(library_overlap(libraries, c.folder), c.message) << c.folder;
  // The first colliding library in list order decides.
  const std::vector<LibraryPath> nested = {{1, "Inner", "/a/b"}, {2, "Outer", "/a"}};
  // "/a/b" equals Inner and also lies inside Outer, so it collides with both entries.
  EXPECT_EQ(library_overlap(nested, "/a/b"), "Inner already uses /a/b.");
  EXPECT_EQ(library_overlap({}, "/"), std::nullopt);
}

}  // namespace
}  // namespace quillmar::db
