#include "db/items.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "db/libraries.h"
#include "support.h"

namespace quillmar::db {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::query_int;
using quillmar::testing::TempDir;

// Every column of the items table, named so that rows given whole still
// insert when the table gains a column.
#define TABLE_COLUMNS                                                                                           \
  "id, library_id, kind, title, year, show_title, season, episode, path, size_bytes, duration_secs, container," \
  " video_codec, width, height, hdr, audio_codec, audio_channels, added_at"

struct CatalogueTest : ::testing::Test {
  TempDir dir;
  db::Database db = open_db(dir);

  void SetUp() override {
    exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '/m/films'),"
             " (2, 'Shows', 'shows', '/m/shows');");
  }

  // The JSON of the item with `id`, or the error text.
  std::string json_of(int64_t id) {
    auto item = load_item(db, id);
    if (!item) return "error: " + item.error().to_string();
    if (!*item) return "none";
    std::string out;
    Status written = write_item_json(**item, out);
    return written ? out : "unwritable";
  }
};

TEST_F(CatalogueTest, ItemJsonHasEveryMemberInOrderWithNulls) {
  exec(db, "INSERT INTO items (id, library_id, kind, title, path, size_bytes, added_at)"
           " VALUES (7, 1, 'movie', 'Heat', '/m/films/heat.mkv', 1234, 1700000000);"
           "INSERT INTO items (" TABLE_COLUMNS ")"
           " VALUES (8, 2, 'episode', 'Show \"Q\" S03E104', NULL, 'Show \"Q\"', 3, 104, '/m/shows/s.mkv',"
           " 9007199254740993, 1436.96, 'mkv', 'hevc', 3840, 2160, 'Dolby Vision', 'eac3', 6, 1700000001);");
  EXPECT_EQ(json_of(7),
            R"({"id":7,"library_id":1,"kind":"movie","title":"Heat","year":null,"show_title":null,"season":null,)"
            R"("episode":null,"size_bytes":1234,"duration_secs":null,"container":null,"video_codec":null,)"
            R"("width":null,"height":null,"hdr":null,"audio_codec":null,"audio_channels":null,"added_at":1700000000})");
  EXPECT_EQ(json_of(8), R"({"id":8,"library_id":2,"kind":"episode","title":"Show \"Q\" S03E104","year":null,)"
                        R"("show_title":"Show \"Q\"","season":3,"episode":104,"size_bytes":9007199254740993,)"
                        R"("duration_secs":1436.96,"container":"mkv","video_codec":"hevc","width":3840,"height":2160,)"
                        R"("hdr":"Dolby Vision","audio_codec":"eac3","audio_channels":6,"added_at":1700000001})");
  EXPECT_EQ(json_of(9), "none");
}

// How a stored duration comes out: integers become floats with ".0", a text
// or blob is refused by the reader.
TEST_F(CatalogueTest, DurationForms) {
  struct Case {
    const char* stored;
    const char* json;  // the duration member's value, or the error
  } cases[] = {
      {"5025", "5025.0"}, {"5025.0", "5025.0"}, {"0.1", "0.1"}, {"2.5e-7", "2.5e-7"}, {"1e308*10", "null"},  // infinite
      {"'N/A'", "error"},  // numeric text would take the column's REAL affinity
      {"x'00'", "error"},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    exec(db, "INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs) VALUES (" +
                 std::to_string(id) + ", 1, 'movie', 't', '/p" + std::to_string(id) + "', 1, " + c.stored + ");");
    std::string json = json_of(id);
    if (std::string_view(c.json) == "error") {
      EXPECT_EQ(json.rfind("error: column 9 (duration_secs) holds ", 0), 0u) << c.stored << ": " << json;
      continue;
    }
    std::string member = std::string("\"duration_secs\":") + c.json + ",";
    EXPECT_NE(json.find(member), std::string::npos) << c.stored << ": " << json;
  }
}

// The strict reader: a wrong type or NULL in a required field, or non-UTF-8
// text, is an error naming the first failing column.
TEST_F(CatalogueTest, RowReaderRefusesBadColumns) {
  exec(db, "PRAGMA ignore_check_constraints = ON;");
  struct Case {
    const char* select;  // the list in place of ITEM_COLUMNS
    const char* error;
  } cases[] = {
      {"'x', 1, 'movie', 't', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1",
       "column 0 ('x') holds text, not an integer"},
      {"1, 1, NULL, 't', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1",
       "column 2 (NULL) holds null, not text"},
      {"1, 1, 'movie', x'ff', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1",
       "column 3 (x'ff') holds a blob, not text"},
      {"1, 1, 'movie', CAST(x'ff' AS TEXT), NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "NULL, 1",
       "column 3 (CAST(x'ff' AS TEXT)) holds text that isn't valid UTF-8"},
      {"1, 1, 'movie', 't', 1.5, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1",
       "column 4 (1.5) holds a real, not an integer"},
      {"1, 1, 'movie', 't', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1",
       "column 8 (NULL) holds null, not an integer"},
      {"1, 1, 'movie', 't', NULL, NULL, NULL, NULL, 1, NULL, 7, NULL, NULL, NULL, NULL, NULL, NULL, 1",
       "column 10 (7) holds an integer, not text"},
      {"1, 1, 'movie', 't', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '2', 1",
       "column 16 ('2') holds text, not an integer"},
      {"1, 1, 'movie', 't', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
       "column 17 (NULL) holds null, not an integer"},
  };
  for (const Case& c : cases) {
    auto stmt = db.prepare(std::string("SELECT ") + c.select);
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    auto item = item_from_row(*stmt);
    ASSERT_FALSE(item.ok()) << c.select;
    EXPECT_EQ(item.error().to_string(), c.error);
  }
}

TEST_F(CatalogueTest, LibraryItemsComeNewestFirstThenByShowSeasonEpisode) {
  exec(db, "INSERT INTO items (id, library_id, kind, title, show_title, season, episode, path, size_bytes, added_at)"
           " VALUES (1, 2, 'episode', 'B S02E01', 'B', 2, 1, '/a', 1, 100),"
           " (2, 2, 'episode', 'B S01E10', 'B', 1, 10, '/b', 1, 100),"
           " (3, 2, 'episode', 'A S05E01', 'A', 5, 1, '/c', 1, 100),"
           " (4, 2, 'episode', 'Z S01E01', 'Z', 1, 1, '/d', 1, 200),"
           " (5, 2, 'episode', 'B S01E02', 'B', 1, 2, '/e', 1, 100),"
           " (6, 2, 'movie', 'Bz', NULL, NULL, NULL, '/f', 1, 100),"
           " (7, 1, 'movie', 'elsewhere', NULL, NULL, NULL, '/g', 1, 300);");
  auto items = library_item_rows(db, 2);
  ASSERT_TRUE(items.ok()) << items.error().to_string();
  std::vector<int64_t> ids;
  for (const Item& item : *items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 5, 2, 1, 6}));
  EXPECT_TRUE(library_item_rows(db, 99)->empty());
}

// The list written row by row is the array of the items read one by one and
// written with write_item_json, byte for byte; a row that doesn't read fails
// the whole list, before or after a good row.
TEST_F(CatalogueTest, StreamedListMatchesItemByItemJson) {
  exec(db, "INSERT INTO items (" TABLE_COLUMNS ") VALUES"
           " (1, 2, 'episode', 'Show \"Q\" S03E104', NULL, 'Show \"Q\"', 3, 104, '/a', 9007199254740993, 1436.96,"
           "  'mkv', 'hevc', 3840, 2160, 'Dolby Vision', 'eac3', 6, 1700000001),"
           " (2, 2, 'movie', 'Amélie — 東京 \U0001F3AC\\\t', 2001, NULL, NULL, NULL, '/b', 0, 5025, NULL, NULL, NULL,"
           "  NULL, NULL, NULL, NULL, 1700000002),"
           " (3, 2, 'movie', '', NULL, NULL, NULL, NULL, '/c', 1, 2.5e-7, 'ts', NULL, 0, NULL, 'HLG', 'aac', 2, 0),"
           " (4, 2, 'movie', 'Heat', 1995, NULL, NULL, NULL, '/d', 1234, 0.1, 'mp4', 'h264', 1920, 1080, NULL, 'ac3',"
           "  6, 1700000000),"
           " (5, 1, 'movie', 'elsewhere', NULL, NULL, NULL, NULL, '/e', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
           "  NULL, 300);");
  // SQLite's text literals have no escapes: put the real characters in.
  exec(db, "UPDATE items SET title = 'Amélie — 東京 ' || char(127916) || char(92) || char(9) || char(1) WHERE id = 2;");
  // Between rows that fit: a text too long for any room a row is written in
  // (12,000 bytes that each take an escape), and one of 3,000 plain bytes,
  // too long for the spare room but not for a piece's.
  exec(db, "INSERT INTO items (id, library_id, kind, title, show_title, path, size_bytes, added_at) VALUES"
           " (6, 2, 'episode', replace(hex(zeroblob(6000)), '00', char(1) || '\"'), NULL, '/f', 5, 1700000001),"
           " (7, 2, 'episode', 'Long S01E01', hex(zeroblob(1500)), '/g', 5, 1700000001);");
  auto expected = [&](int64_t library_id) {
    auto items = library_item_rows(db, library_id);
    EXPECT_TRUE(items.ok());
    std::string out = "[";
    for (const Item& item : *items) {
      if (out.size() > 1) out += ',';
      EXPECT_TRUE(write_item_json(item, out).ok());
    }
    return out + "]";
  };
  for (int64_t library : {2, 1, 99}) {
    TextBlocks out;
    out.append("prefix:");
    Status listed = write_library_items_json(db, library, out);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    EXPECT_EQ(out.text(), "prefix:" + expected(library)) << library;
  }
  TextBlocks pieces;
  ASSERT_TRUE(write_library_items_json(db, 2, pieces).ok());
  const std::string two = pieces.text();
  EXPECT_NE(two.find(R"("title":"Amélie — 東京 🎬\\\t\u0001")"), std::string::npos) << two;
  EXPECT_NE(two.find(R"("duration_secs":5025.0,)"), std::string::npos) << two;

  // A bad row first in the order, or last, fails the list with the error
  // item_from_row gives for it, whichever column and type it is.
  exec(db, "PRAGMA ignore_check_constraints = ON;");
  const char* bad_columns[] = {"title = x'ff'",      "title = CAST(x'ff' AS TEXT)", "year = 'abc'",
                               "show_title = x'00'", "duration_secs = 'N/A'",       "width = 1.5",
                               "hdr = x'00'"};
  for (const char* added : {"1800000000", "1"}) {
    for (const char* bad : bad_columns) {
      exec(db, std::string("INSERT INTO items (id, library_id, kind, title, path, size_bytes, added_at) VALUES"
                           " (9, 2, 'movie', 't', '/bad', 1, ") +
                   added + "); UPDATE items SET " + bad + " WHERE id = 9;");
      TextBlocks out;
      Status listed = write_library_items_json(db, 2, out);
      ASSERT_FALSE(listed.ok()) << added << " " << bad;
      auto rows = library_item_rows(db, 2);
      ASSERT_FALSE(rows.ok()) << bad;
      EXPECT_EQ(listed.error().to_string(), rows.error().to_string()) << bad;
      exec(db, "DELETE FROM items WHERE id = 9;");
    }
  }
}

// The list written over many pieces of the answer is the array of the items
// read one by one and written with write_item_json, byte for byte: rows that
// meet a piece's end at many offsets (in place, through the spare room),
// rows longer than a piece, and values at the ends of what each column
// holds; and again the same from pieces the pool hands back holding the
// first list's bytes.
TEST_F(CatalogueTest, ListOverManyPiecesMatchesItemByItemJson) {
  // As SQL. The title's text affinity makes its numbers text; the integer
  // columns' affinity makes 2.0 and '2' the integer 2; a duration stored as
  // an integer reads as a float, an infinite one is written as null.
  const std::vector<std::string> texts = {"'A'",
                                          "'Ab'",
                                          "''",
                                          "'É'",
                                          "'Ω'",
                                          "'東京'",
                                          "char(127916)",
                                          "CAST(x'4100' AS TEXT)",
                                          "12",
                                          "1.5",
                                          "'back\\slash \"quoted\"'",
                                          "char(1) || char(9) || char(31) || char(127)",
                                          "'Night Shift and Dáy'"};
  const std::vector<std::string> numbers = {
      "NULL", "0", "1", "2.0", "'2'", "-1", "9223372036854775807", "-9223372036854775808"};
  const std::vector<std::string> durations = {"NULL", "5412.5", "5025", "0.1", "2.5e-7", "1e308*10", "0"};
  const std::vector<std::string> added = {"1700000000", "1700000001",          "0",
                                          "-7",         "9223372036854775807", "-9223372036854775808"};
  std::mt19937 random(2);
  auto any = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto maybe = [&](const std::vector<std::string>& from) { return random() % 3 == 0 ? "NULL" : any(from); };
  const std::string long_title(70000, 'A');
  const std::string long_titles[] = {"'" + long_title + "'", "'" + long_title + "B'", "'" + long_title + "'"};
  std::string sql =
      "INSERT INTO items (id, library_id, kind, title, year, show_title, season, episode, path, size_bytes,"
      " duration_secs, container, width, hdr, audio_channels, added_at) VALUES ";
  for (int i = 0; i < 2000; ++i) {
    const std::string id = std::to_string(1000 + i);
    if (i > 0) sql += ",\n";
    sql += "(" + id + ", 2, 'movie', " + (i < 3 ? long_titles[i] : any(texts)) + ", " + any(numbers) + ", " +
           maybe(texts) + ", " + any(numbers) + ", " + any(numbers) + ", '/" + id + "', " + any(added) + ", " +
           any(durations) + ", " + maybe(texts) + ", " + any(numbers) + ", " + maybe(texts) + ", " + any(numbers) +
           ", " + any(added) + ")";
  }
  exec(db, sql);

  auto items = library_item_rows(db, 2);
  ASSERT_TRUE(items.ok()) << items.error().to_string();
  std::string expected = "[";
  for (const Item& item : *items) {
    if (expected.size() > 1) expected += ',';
    ASSERT_TRUE(write_item_json(item, expected).ok()) << item.id;
  }
  expected += ']';
  ASSERT_GT(expected.size(), 8 * TextBlocks::PIECE_SIZE);
  for (int round = 0; round < 2; ++round) {
    TextBlocks out;
    Status listed = write_library_items_json(db, 2, out);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    const std::string got = out.text();
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_EQ(got.size(), expected.size()) << round;
    EXPECT_EQ(g, got.end()) << round << ": first differs at " << (g - got.begin()) << ": "
                            << got.substr(static_cast<size_t>(g - got.begin()), 80);
  }
  EXPECT_NE(expected.find(R"("title":"A\u0000")"), std::string::npos);
  EXPECT_NE(expected.find(R"("title":"back\\slash \"quoted\"")"), std::string::npos);
  EXPECT_NE(expected.find(R"("size_bytes":-9223372036854775808,)"), std::string::npos);
  EXPECT_NE(expected.find(R"("duration_secs":5025.0,)"), std::string::npos);
  EXPECT_NE(expected.find(R"("duration_secs":null,)"), std::string::npos);
}

// A list with rows that don't read fails with the error of the row first in
// the list's order among them, not the first the table holds.
TEST_F(CatalogueTest, FirstFailingRowInOrderGivesTheError) {
  // Two or three rows of library 2, each failing in a column of its own (or
  // reading); the one whose error the list gives.
  struct Case {
    const char* rows;  // (id, title, season, width, hdr, added_at)
    int64_t first;
  } cases[] = {
      // Stored in id order, listed by title.
      {"(1, 'B', NULL, 1.5, NULL, 5), (2, 'A', NULL, NULL, x'00', 5)", 2},
      // Alike but for the id.
      {"(1, 'A', NULL, 1.5, NULL, 5), (2, 'A', NULL, NULL, x'00', 5)", 1},
      {"(1, 'A', NULL, NULL, x'00', 5), (2, 'A', NULL, 1.5, NULL, 5)", 1},
      // A real season before a text one, a NULL before both.
      {"(1, 'A', 'x', NULL, NULL, 5), (2, 'A', 1.5, NULL, NULL, 5)", 2},
      {"(1, 'A', 'x', NULL, NULL, 5), (2, 'A', 1.5, NULL, NULL, 5), (3, 'A', NULL, NULL, x'00', 5)", 3},
      // Newest first: a text added_at is above every number.
      {"(1, 'A', NULL, 1.5, NULL, 9), (2, 'A', NULL, NULL, NULL, 'z')", 2},
      // A row that reads, first in the order, changes nothing.
      {"(1, 'B', NULL, 1.5, NULL, 5), (2, 'A', NULL, NULL, NULL, 5), (3, 'C', NULL, NULL, x'00', 5)", 1},
  };
  for (const Case& c : cases) {
    exec(db, std::string("DELETE FROM items; INSERT INTO items (id, library_id, kind, title, season, width, hdr,"
                         " added_at, path, size_bytes) SELECT column1, 2, 'movie', column2, column3, column4,"
                         " column5, column6, '/' || column1, 1 FROM (VALUES ") +
                 c.rows + ");");
    auto first = load_item(db, c.first);
    ASSERT_FALSE(first.ok()) << c.rows;
    TextBlocks out;
    Status listed = write_library_items_json(db, 2, out);
    ASSERT_FALSE(listed.ok()) << c.rows;
    EXPECT_EQ(listed.error().to_string(), first.error().to_string()) << c.rows;
  }
}

// The ids of a library in the order of SQLite's own sort, for the list's
// ORDER BY written out again here.
std::vector<int64_t> sqlite_order(db::Database& db, int64_t library) {
  // NOT INDEXED: SQLite's sorter rather than the list's index.
  auto stmt = db.prepare(
      "SELECT id FROM items NOT INDEXED WHERE library_id = ?1 ORDER BY added_at DESC, COALESCE(show_title, title),"
      " season, episode, id");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind_int(1, library).ok());
  std::vector<int64_t> ids;
  while (*stmt->step()) ids.push_back(*stmt->read_int(0));
  return ids;
}

// Where two orders first differ, with the sort values of the rows there; ""
// when they don't.
std::string difference(db::Database& db, const std::vector<int64_t>& got, const std::vector<int64_t>& wanted) {
  if (got == wanted) return "";
  const auto [g, w] = std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end());
  auto row = [&](auto at, const std::vector<int64_t>& ids) {
    if (at == ids.end()) return std::string("(end)");
    return std::to_string(*at) + " " +
           quillmar::testing::query_text(db, "SELECT substr(quote(added_at), 1, 30) || ' ' || "
                                             "substr(quote(COALESCE(show_title, title)), 1, 30) || ' ' || "
                                             "quote(season) || ' ' || quote(episode) FROM items WHERE id = " +
                                                 std::to_string(*at));
  };
  return "at " + std::to_string(g - got.begin()) + " of " + std::to_string(wanted.size()) + ": " + row(g, got) +
         " instead of " + row(w, wanted);
}

// The ids in the order the route's list writes them, read back from its JSON.
std::vector<int64_t> listed_ids(db::Database& db, int64_t library) {
  TextBlocks out;
  Status listed = write_library_items_json(db, library, out);
  EXPECT_TRUE(listed.ok()) << listed.error().to_string();
  const json::Value list = json::Value::parse(out.text());
  std::vector<int64_t> ids;
  for (const json::Value& item : list) ids.push_back(item.at("id").get<int64_t>());
  return ids;
}

// The plan SQLite makes for `sql`, one line per step.
std::string plan_of(db::Database& db, std::string_view sql) {
  auto stmt = db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  EXPECT_TRUE(stmt.ok());
  std::string plan;
  while (*stmt->step()) plan += *stmt->read_text(3) + "\n";
  return plan;
}

// The list as the route writes it comes in catalogue order (SQLite's own
// sort of the ORDER BY above), over titles that differ in case, accents and
// script, hold a NUL, share long starts or are empty, with NULL and empty
// show titles and many rows alike in added_at; and SQLite reads them in
// that order from the index, with no sort of its own.
TEST_F(CatalogueTest, RouteOrderIsCatalogueOrderForOddTitles) {
  const std::string long_start = "'The Very Long Name Of A Show That Goes On And On";
  const std::vector<std::string> titles = {"'a'",
                                           "'A'",
                                           "'á'",
                                           "'Á'",
                                           "'ä'",
                                           "'e'",
                                           "'é'",
                                           "'E'",
                                           "'É'",
                                           "'z'",
                                           "'Z'",
                                           "'ß'",
                                           "'ss'",
                                           "'東京'",
                                           "'東'",
                                           "'京都'",
                                           "'ｱﾆﾒ'",
                                           "'アニメ'",
                                           "'한국'",
                                           "'Ω'",
                                           "''",
                                           "' '",
                                           "'9'",
                                           "'10'",
                                           "'Amélie'",
                                           "'Amelie'",
                                           "'AMÉLIE'",
                                           "CAST(x'4100' AS TEXT)",
                                           "CAST(x'410042' AS TEXT)",
                                           "CAST(x'00' AS TEXT)",
                                           "CAST(x'41004100' AS TEXT)",
                                           long_start + "'",
                                           long_start + " 2'",
                                           long_start + "s'",
                                           long_start + " é'",
                                           long_start + " Aaaaaaaaaaaaaaaaaaaaaaaaaaaab'",
                                           long_start + " Aaaaaaaaaaaaaaaaaaaaaaaaaaaaa'",
                                           "'\U0001F3AC'"};
  std::mt19937 random(36);
  auto any = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::string sql =
      "INSERT INTO items (id, library_id, kind, title, show_title, season, episode, path, size_bytes, added_at)"
      " VALUES ";
  for (int i = 1; i <= 400; ++i) {
    const int pick = static_cast<int>(random() % 4);
    const std::string show = pick == 0 ? "NULL" : (pick == 1 ? "''" : any(titles));
    const std::string season = random() % 3 == 0 ? "NULL" : std::to_string(random() % 3);
    const std::string episode = random() % 3 == 0 ? "NULL" : std::to_string(random() % 12);
    const std::string added = std::to_string(1700000000 + random() % 4);
    if (i > 1) sql += ",\n";
    sql += "(" + std::to_string(i) + ", 2, 'episode', " + any(titles) + ", " + show + ", " + season + ", " + episode +
           ", '/" + std::to_string(i) + "', 1, " + added + ")";
  }
  exec(db, sql);
  EXPECT_GT(query_int(db, "SELECT count(*) FROM items WHERE instr(CAST(title AS BLOB), x'00') > 0"), 0);
  EXPECT_GT(query_int(db, "SELECT count(*) FROM (SELECT 1 FROM items GROUP BY added_at, COALESCE(show_title, title),"
                          " season, episode HAVING count(*) > 1)"),
            3);

  const std::vector<int64_t> listed = listed_ids(db, 2);
  EXPECT_EQ(listed.size(), 400u);
  EXPECT_EQ(difference(db, listed, sqlite_order(db, 2)), "");
  const std::string plan = plan_of(db, LIBRARY_ITEMS_SQL);
  EXPECT_NE(plan.find("USING INDEX items_list"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// A database made before the list's index gains it at the next start, and
// its list is read through it.
TEST(ListIndexTest, OlderDatabaseGainsTheIndexAtStart) {
  quillmar::testing::TempDir dir;
  {
    db::Database old = open_db(dir);
    exec(old, "DROP INDEX items_list;");
    EXPECT_NE(plan_of(old, LIBRARY_ITEMS_SQL).find("TEMP B-TREE"), std::string::npos);
  }
  db::Database db = open_db(dir);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = 'items_list'"), 1);
  const std::string plan = plan_of(db, LIBRARY_ITEMS_SQL);
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Statements kept by the connection are handed back reset and unbound, and
// readers of the pool see what the writer committed.
TEST_F(CatalogueTest, CachedStatementsAndReaders) {
  exec(db, "INSERT INTO items (id, library_id, kind, title, path, size_bytes, added_at) VALUES"
           " (1, 1, 'movie', 'One', '/1', 1, 1), (2, 1, 'movie', 'Two', '/2', 1, 2);");
  EXPECT_NE(json_of(1).find(R"("title":"One")"), std::string::npos);
  EXPECT_NE(json_of(2).find(R"("title":"Two")"), std::string::npos);
  EXPECT_EQ(json_of(3), "none");
  auto first = db.cached("SELECT title FROM items WHERE id = ?1");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->bind_int(1, 1).ok());
  ASSERT_TRUE(*(*first)->step());
  auto again = db.cached("SELECT title FROM items WHERE id = ?1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  // Reset and unbound: id = NULL matches no row.
  auto row = (*again)->step();
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(*row);

  db::ReaderPool readers;
  ASSERT_TRUE(readers.open(db, 2).ok());
  {
    db::ReaderPool::Lease a = readers.borrow();
    db::ReaderPool::Lease b = readers.borrow();
    ASSERT_TRUE(a && b);
    EXPECT_NE(&*a, &*b);
    exec(db, "UPDATE items SET title = 'Uno' WHERE id = 1;");
    auto seen = load_item(*a, 1);
    ASSERT_TRUE(seen.ok() && *seen);
    EXPECT_EQ((*seen)->title, "Uno");
    EXPECT_FALSE((*b).execute("DELETE FROM items").ok());
  }
  EXPECT_TRUE(readers.borrow());

  auto memory = db::Database::open("file::memory:");
  ASSERT_TRUE(memory.ok());
  db::ReaderPool none;
  ASSERT_TRUE(none.open(*memory, 2).ok());
  EXPECT_FALSE(none.borrow());
}

TEST_F(CatalogueTest, LibrariesWithCountsListsEmptyOnesWithZero) {
  exec(db, "DELETE FROM libraries; INSERT INTO libraries (id, name, kind, path) VALUES (3, 'Three', 'shows', '/3'),"
           " (1, 'One', 'movies', '/1');"
           "INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (3, 'episode', 'a', '/3/a', 1),"
           " (3, 'episode', 'b', '/3/b', 1);");
  auto libraries = libraries_with_counts(db);
  ASSERT_TRUE(libraries.ok());
  ASSERT_EQ(libraries->size(), 2u);
  EXPECT_EQ((*libraries)[0].id, 1);
  EXPECT_EQ((*libraries)[0].name, "One");
  EXPECT_EQ((*libraries)[0].kind, "movies");
  EXPECT_EQ((*libraries)[0].item_count, 0);
  EXPECT_EQ((*libraries)[1].id, 3);
  EXPECT_EQ((*libraries)[1].item_count, 2);

  auto root = load_library_root(db, 3);
  ASSERT_TRUE(root.ok() && *root);
  EXPECT_EQ((*root)->path, "/3");
  EXPECT_EQ((*root)->kind, "shows");
  EXPECT_FALSE(*load_library_root(db, 2));
}

TEST(CanSeeLibraryTest, RolesAndGrants) {
  struct Person {
    std::string role;
    std::vector<int64_t> library_ids;
  };
  struct Case {
    Person person;
    int64_t library;
    bool visible;
  } cases[] = {
      {{"owner", {}}, 5, true},      {{"manager", {}}, 5, true},
      {{"viewer", {1, 5}}, 5, true}, {{"viewer", {1, 5}}, 2, false},
      {{"viewer", {}}, 0, false},    {{"Owner", {}}, 5, false},  // roles compare as exact text
      {{"owner ", {}}, 5, false},    {{"", {7}}, 7, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(can_see_library(c.person, c.library), c.visible) << c.person.role << " " << c.library;
  }
}

}  // namespace
}  // namespace quillmar::db
