/*
 * Runs the SQLite layer against real database files: the schema and file modes set up at opening,
 * error texts, typed column reads, batches, transactions and pooled readers. A test that touches
 * the disk makes its own TempDir, declared before the database so that the connection closes
 * before the folder object goes. The usual path is open_db, rows put in with exec, then a check
 * through query_int or query_text. Inner scopes matter here: they end a connection or a
 * transaction at a chosen point.
 */
#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fstream>
#include <set>

#include "db/section.h"
#include "support.h"

namespace quillmar::db {
namespace {

using quillmar::testing::exec;
using quillmar::testing::open_db;
using quillmar::testing::query_int;
using quillmar::testing::query_text;
using quillmar::testing::TempDir;

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// result compares directly with a mode such as 0600.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives entries such as "table users". Names that start with sqlite are left out because SQLite
// makes such objects itself, for example the automatic indexes behind UNIQUE constraints.
std::set<std::string> schema_objects(Database& db) {
  std::set<std::string> names;
  auto stmt = db.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.ok());
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    // An error ends the loop as well as the last row does; the expectation above has recorded it
    // by then, and there is no row to read.
    if (!row.ok() || !*row) break;
    names.insert(*stmt->read_text(0));
  }
  return names;
}

// Joins the stored CREATE statements in name order, so that two schemas compare as one string.
// Automatic indexes have NULL as their sql and drop out.
std::string schema_text(Database& db) {
  std::string all;
  auto stmt = db.prepare("SELECT name || ':' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  while (*stmt->step()) all += *stmt->read_text(0) + "\n";
  return all;
}

TEST(SchemaTest, FirstStartMakesEveryTableAndTheIndexesInWalMode) {
  TempDir dir;
  Database db = open_db(dir);
  const std::set<std::string> expected = {
      "table libraries", "table items",         "index items_library", "index items_list",
      "table users",     "table settings",      "table invites",       "table invite_libraries",
      "table grants",    "table library_scans", "table activity"};
  EXPECT_EQ(schema_objects(db), expected);
  // WAL mode is stored in the database file, while foreign_keys belongs to the connection, so the
  // second has to hold for each new connection and not just for a new file.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
}

TEST(SchemaTest, NewDatabaseAndItsJournalFilesArePrivate) {
  TempDir dir;
  // With umask 022 a file created in the ordinary way would come out as 0644, so 0600 below shows
  // that opening narrows the mode itself. The umask belongs to the whole process and is put back
  // straight after the open.
  const mode_t old_umask = ::umask(022);
  Database db = open_db(dir);
  ::umask(old_umask);
  // A write makes sure that the -wal and -shm files are there to be checked. The modes are read
  // while the connection is open, since SQLite normally removes both files when the last one
  // closes.
  exec(db, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
  EXPECT_EQ(mode_of(dir.file("quillmar.db")), 0600u);
  EXPECT_EQ(mode_of(dir.file("quillmar.db-wal")), 0600u);
  EXPECT_EQ(mode_of(dir.file("quillmar.db-shm")), 0600u);
}

TEST(SchemaTest, ExistingFileKeepsItsMode) {
  TempDir dir;
  // SQLite takes an empty file for an empty database, so the open below can still build the schema
  // in it. The fchmod is needed because the mode given here is cut down by the umask.
  int fd = ::open(dir.file("quillmar.db").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  Database db = open_db(dir);
  EXPECT_EQ(mode_of(dir.file("quillmar.db")), 0644u);
}

TEST(SchemaTest, SecondStartChangesNothing) {
  TempDir dir;
  std::string first;
  {
    // The scope closes this connection, so the second open works from what is on disk, as a
    // restart would. The library row is there to show that no table was dropped and made again.
    Database db = open_db(dir);
    exec(db, "INSERT INTO libraries (name, kind, path) VALUES ('Films', 'movies', '/m')");
    first = schema_text(db);
  }
  Database db = open_db(dir);
  EXPECT_EQ(schema_text(db), first);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM libraries"), 1);
}

TEST(SchemaTest, TableOfAnOlderLayoutIsLeftAsItIs) {
  TempDir dir;
  {
    // Database::open connects without making the schema, which lets the test put a users table
    // without a status column in place before open_db runs.
    auto raw = Database::open(database_path(dir.path()));
    ASSERT_TRUE(raw.ok());
    exec(*raw, "CREATE TABLE users (id INTEGER PRIMARY KEY, account_id TEXT NOT NULL UNIQUE, username TEXT NOT NULL, "
               "email TEXT NOT NULL, role TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()))");
  }
  Database db = open_db(dir);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'status'"), 0);
  // The column is still missing after the open, so SQL that names it fails on such a database;
  // making the schema adds no columns to a table that exists.
  EXPECT_FALSE(db.execute("SELECT status FROM users").ok());
}

TEST(SchemaTest, ChecksRefuseValuesOutsideTheirLists) {
  TempDir dir;
  Database db = open_db(dir);
  exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '/m')");
  // Each statement breaks one rule. The last two are about kind and target together: a link must
  // have no target, and a username invite must have one. The accepted inserts after the loop show
  // the other side of both.
  const char* refused[] = {
      "INSERT INTO libraries (name, kind, path) VALUES ('x', 'music', '/x')",
      "INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (1, 'song', 't', '/m/a', 1)",
      "INSERT INTO users (account_id, username, email, role) VALUES ('a', 'u', 'e', 'admin')",
      "INSERT INTO users (account_id, username, email, role, status) VALUES ('a', 'u', 'e', 'viewer', 'banned')",
      "INSERT INTO invites (kind, target, code, role) VALUES ('username', 'bob', 'c1', 'owner')",
      "INSERT INTO invites (kind, target, code) VALUES ('link', 'bob', 'c2')",
      "INSERT INTO invites (kind, code) VALUES ('username', 'c3')",
  };
  for (const char* sql : refused) {
    Status s = db.execute(sql);
    ASSERT_FALSE(s.ok()) << sql;
    // rfind from position 0 tests for a prefix. It keeps a refusal for another reason, such as a
    // foreign key or NOT NULL, from passing as a CHECK.
    EXPECT_EQ(s.error().message().rfind("CHECK constraint failed", 0), 0u) << s.error().message();
  }
  EXPECT_TRUE(db.execute("INSERT INTO invites (kind, code) VALUES ('link', 'c4')").ok());
  EXPECT_TRUE(db.execute("INSERT INTO invites (kind, target, code) VALUES ('email', 'a@b', 'c5')").ok());
}

TEST(SchemaTest, DefaultsAreFilledByTheDatabase) {
  TempDir dir;
  Database db = open_db(dir);
  // SQLite's clock counts whole seconds and is read on both sides of the inserts, so the range
  // holds even if a second passes between them.
  int64_t before = query_int(db, "SELECT unixepoch()");
  exec(db, "INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '/m')");
  exec(db, "INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (1, 'movie', 't', '/m/a', 1)");
  exec(db, "INSERT INTO users (account_id, username, email, role) VALUES ('a', 'u', 'e', 'viewer')");
  exec(db, "INSERT INTO invites (kind, code) VALUES ('link', 'c')");
  exec(db, "INSERT INTO activity (kind, message) VALUES ('server', 'm')");
  int64_t after = query_int(db, "SELECT unixepoch()");
  for (const char* sql : {"SELECT added_at FROM items", "SELECT created_at FROM users",
                          "SELECT created_at FROM invites", "SELECT at FROM activity"}) {
    int64_t at = query_int(db, sql);
    EXPECT_GE(at, before) << sql;
    EXPECT_LE(at, after) << sql;
  }
  EXPECT_EQ(query_text(db, "SELECT status FROM users"), "active");
  EXPECT_EQ(query_text(db, "SELECT role FROM invites"), "viewer");
  // One sum checks two defaults: a NULL in either column would make the result NULL instead of 0.
  EXPECT_EQ(query_int(db, "SELECT uses + require_approval FROM invites"), 0);
}

TEST(SchemaTest, DeletionsCascadeToDependants) {
  TempDir dir;
  Database db = open_db(dir);
  // Libraries 1 and 2 each get one row in every dependent table, so deleting library 1 must bring
  // each count from two to one.
  exec(db, R"(
    INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '/m'), (2, 'Shows', 'shows', '/s');
    INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (1, 'movie', 'a', '/m/a', 1),
                                                                         (2, 'episode', 'b', '/s/b', 1);
    INSERT INTO users (id, account_id, username, email, role) VALUES (1, 'a', 'u', 'e', 'viewer');
    INSERT INTO grants (user_id, library_id) VALUES (1, 1), (1, 2);
    INSERT INTO invites (id, kind, code) VALUES (1, 'link', 'c');
    INSERT INTO invite_libraries (invite_id, library_id) VALUES (1, 1), (1, 2);
    INSERT INTO library_scans (library_id, started_at) VALUES (1, 5), (2, 5);
  )");
  // A library has at most one scan row, so a second one for library 1 is refused even with another
  // start time.
  EXPECT_FALSE(db.execute("INSERT INTO library_scans (library_id, started_at) VALUES (1, 6)").ok());

  exec(db, "DELETE FROM libraries WHERE id = 1");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM grants"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM invite_libraries"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM library_scans"), 1);
  // A count of one would also fit if the wrong item had gone; this shows that the one left isn't
  // library 1's.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM items WHERE library_id = 1"), 0);

  exec(db, "DELETE FROM users WHERE id = 1");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM grants"), 0);
  exec(db, "DELETE FROM invites WHERE id = 1");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM invite_libraries"), 0);
}

TEST(OpenTest, FailuresCarrySqlitesMessage) {
  TempDir dir;
  // A folder that isn't there: SQLite's cannot-open text with the path.
  std::string missing = dir.file("absent");
  auto r = open_database(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "unable to open database file: " + missing + "/quillmar.db");

  // A file that isn't a database: refused by the first statement of the batch.
  std::ofstream(dir.file("quillmar.db")) << std::string(4096, 'x');
  // SQLite looks at the header when a statement first needs the file, not when the file is opened.
  // That is why this message has no path, unlike the one above.
  auto bad = open_database(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "file is not a database");
}

// The check before the writer wants the file for itself alone; a file that
// another connection holds open must still open, as it did before.
TEST(OpenTest, ADatabaseInUseElsewhereStillOpens) {
  TempDir dir;
  Database first = open_db(dir);
  exec(first, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
  auto reader = Database::open(dir.file("quillmar.db"));
  ASSERT_TRUE(reader.ok());
  // Held in a read transaction, so that the file is in use at the second open.
  exec(*reader, "BEGIN");
  // BEGIN alone takes no lock in SQLite, as its transactions are deferred by default. This read is
  // what really puts the file in use.
  EXPECT_EQ(query_text(*reader, "SELECT value FROM settings WHERE key = 'k'"), "v");

  auto second = open_database(dir.path());
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(query_text(*second, "SELECT value FROM settings WHERE key = 'k'"), "v");
  exec(*reader, "COMMIT");
}

TEST(OpenTest, EmptyDataDirMeansTheBareFileName) {
  // An empty folder must not give "/quillmar.db", which would be at the root, and a folder that
  // ends in a slash gets no second one.
  EXPECT_EQ(database_path(""), "quillmar.db");
  EXPECT_EQ(database_path("data"), "data/quillmar.db");
  EXPECT_EQ(database_path("/var/lib/q/"), "/var/lib/q/quillmar.db");
}

TEST(StatementTest, ColumnReadsRefuseOtherTypesAndBadText) {
  TempDir dir;
  Database db = open_db(dir);
  // Columns count from 0 and parameters from 1, so ?1 is column 5 and ?2 is column 6. C3 opens a
  // two-byte UTF-8 sequence that 28 can't continue, and the CAST keeps those bytes unchecked as
  // text.
  auto stmt = db.prepare("SELECT 7 AS n, 2.5 AS r, 'hé' AS t, NULL AS z, CAST(X'C328' AS TEXT) AS bad, ?1, ?2");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_int(1, INT64_MIN).ok());
  ASSERT_TRUE(stmt->bind_optional_text(2, std::nullopt).ok());
  ASSERT_TRUE(*stmt->step());

  EXPECT_EQ(*stmt->read_int(0), 7);
  EXPECT_EQ(*stmt->read_real(0), 7.0);  // an integer reads as a real
  EXPECT_EQ(*stmt->read_real(1), 2.5);
  EXPECT_EQ(*stmt->read_text(2), "hé");
  EXPECT_EQ(*stmt->read_int(5), INT64_MIN);
  EXPECT_EQ(*stmt->read_optional_int(3), std::nullopt);
  EXPECT_EQ(*stmt->read_optional_text(6), std::nullopt);
  EXPECT_EQ(*stmt->read_optional_text(2), std::optional<std::string>("hé"));

  // Reads are strict where SQLite's own accessors would convert: 2.5 fetched as an integer would
  // quietly become 2. The message names the column by index and alias.
  EXPECT_EQ(stmt->read_int(1).error().message(), "column 1 (r) holds a real, not an integer");
  EXPECT_EQ(stmt->read_int(2).error().message(), "column 2 (t) holds text, not an integer");
  EXPECT_EQ(stmt->read_int(3).error().message(), "column 3 (z) holds null, not an integer");
  EXPECT_EQ(stmt->read_text(0).error().message(), "column 0 (n) holds an integer, not text");
  EXPECT_EQ(stmt->read_real(2).error().message(), "column 2 (t) holds text, not a real");
  EXPECT_EQ(stmt->read_text(4).error().message(), "column 4 (bad) holds text that isn't valid UTF-8");
  // Optional reads turn NULL into no value, but bad text is still an error and not an absent
  // value.
  EXPECT_EQ(stmt->read_optional_text(4).error().message(), "column 4 (bad) holds text that isn't valid UTF-8");
  EXPECT_EQ(stmt->read_int(9).error().message(), "no column 9 in the current row");

  EXPECT_FALSE(*stmt->step());
  EXPECT_FALSE(stmt->read_int(0).ok());  // no row any more
}

TEST(StatementTest, ErrorsAreSqlitesOwnText) {
  TempDir dir;
  Database db = open_db(dir);
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "near \"SELEC\": syntax error");
  exec(db, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
  Status dup = db.execute("INSERT INTO settings (key, value) VALUES ('k', 'w')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: settings.key");
  // One link in the chain means that no context is wrapped around SQLite's message.
  EXPECT_EQ(dup.error().chain().size(), 1u);
}

TEST(StatementTest, ResetGuardLetsAStatementRunAgain) {
  TempDir dir;
  Database db = open_db(dir);
  exec(db, "INSERT INTO settings (key, value) VALUES ('a', '1'), ('b', '2')");
  auto stmt = db.prepare("SELECT value FROM settings WHERE key = ?1");
  ASSERT_TRUE(stmt.ok());
  for (const char* key : {"a", "b", "a"}) {
    // SQLite refuses to bind to a statement that is in the middle of a run, and each pass stops at
    // its first row. The guard gets the statement reset between passes, so the next bind succeeds.
    ResetGuard guard(*stmt);
    ASSERT_TRUE(stmt->bind_text(1, key).ok());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->read_text(0), key[0] == 'a' ? "1" : "2");
  }
}

TEST(BatchTest, RunsStatementByStatementUpToTheFirstFailure) {
  TempDir dir;
  Database db = open_db(dir);
  // No transaction surrounds the batch: 'one' stays although a later statement fails, and 'two' is
  // never reached. The SELECT shows that a statement giving rows doesn't stop the batch.
  Status s = db.execute_batch("INSERT INTO settings (key, value) VALUES ('one', '1');\n"
                              "-- a comment between statements\n"
                              "SELECT * FROM settings;\n"
                              "INSERT INTO nowhere VALUES (1);\n"
                              "INSERT INTO settings (key, value) VALUES ('two', '2');\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "no such table: nowhere");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings WHERE key = 'one'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings WHERE key = 'two'"), 0);
}

TEST(TransactionTest, CommitKeepsAndEndingWithoutCommitRollsBack) {
  TempDir dir;
  Database db = open_db(dir);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    exec(db, "INSERT INTO settings (key, value) VALUES ('kept', '1')");
    ASSERT_TRUE(tx->commit().ok());
  }
  {
    // Leaving this scope destroys tx without a commit, which rolls the insert back. In the scope
    // above, the commit came first, so the end of tx undoes nothing.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    exec(db, "INSERT INTO settings (key, value) VALUES ('dropped', '1')");
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(query_text(db, "SELECT key FROM settings"), "kept");
  // The connection is back in autocommit mode: a new transaction can begin.
  auto again = Transaction::begin(db);
  EXPECT_TRUE(again.ok());
}

// A read section sees one snapshot: a commit made while it runs shows in
// the next section, not in the rest of this one; and the connection is back
// out of its transaction once the section ends.
TEST(ReadSectionTest, SeesOneSnapshotAndEndsIt) {
  TempDir dir;
  Locked<Database> database(open_db(dir));
  exec(*database.lock(), "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);");
  ReaderPool readers;
  ASSERT_TRUE(readers.open(*database.lock(), 1).ok());
  auto value = [](Database& db) { return query_int(db, "SELECT v FROM t"); };
  auto seen = with_reader_blocking(readers, database, [&](Database& db) {
    // This read comes before the update, so the section's snapshot is settled while v is 1.
    const int64_t before = value(db);
    // The lock is a temporary that lasts for this statement. In WAL mode the writer can commit
    // while the reader's transaction is open, and the reader goes on seeing 1.
    exec(*database.lock(), "UPDATE t SET v = 2;");
    return std::pair{before, value(db)};
  });
  EXPECT_EQ(seen.first, 1);
  EXPECT_EQ(seen.second, 1);
  EXPECT_EQ(with_reader_blocking(readers, database, value), 2);
  // The pool was opened with one reader, so this is the connection that the sections used. SQLite
  // reports nonzero here when no transaction is open.
  ReaderPool::Lease reader = readers.borrow();
  ASSERT_TRUE(reader);
  EXPECT_NE(sqlite3_get_autocommit((*reader).handle()), 0);
}

}  // namespace
}  // namespace quillmar::db
