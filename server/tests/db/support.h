// Shared pieces of the database tests: a temporary folder, the database in it and
// small query helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/database.h"

namespace quillmar::testing {

// A folder of its own, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-lib-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The database of `dir`, opened as the start-up opens it.
inline db::Database open_db(const TempDir& dir) {
  auto db = db::open_database(dir.path());
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().to_string());
  return std::move(db).value();
}

// Runs one statement that must succeed.
inline void exec(db::Database& db, const std::string& sql) {
  Status done = db.execute_batch(sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().to_string();
}

// The first column of the first row as an integer.
inline int64_t query_int(db::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok()) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row.ok() || !*row) return -1;
  auto v = stmt->read_int(0);
  EXPECT_TRUE(v.ok()) << sql;
  return v.ok() ? *v : -1;
}

// The first column of the first row as text.
inline std::string query_text(db::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok()) return "<error>";
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row.ok() || !*row) return "<no row>";
  auto v = stmt->read_text(0);
  EXPECT_TRUE(v.ok()) << sql;
  return v.ok() ? *v : "<error>";
}

}  // namespace quillmar::testing
