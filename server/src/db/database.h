// The SQLite connection and its statements, behind a small RAII layer.
//
// The process holds one connection that writes for its whole life, opened without
// SQLite's own mutex: a Database and its Statements must be used by one
// thread at a time, which the shared state's database mutex guarantees. Every
// failure is an Error holding SQLite's own message and nothing else, so
// callers can show "database is locked" or "CHECK constraint failed: ..." as
// SQLite wrote it. Statements are prepared at each use, or once per
// connection for the hot reads (`cached`), with numbered parameters (?1, ?2,
// ...), and rows are read by column index.
//
// Beside it, a few read-only connections to the same file (`ReaderPool`):
// in WAL mode they read beside the writer and beside each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace quillmar::db {

// The schema batch, built into the program from server/sql/schema.sql.
extern const std::string_view SCHEMA_SQL;

class Statement;

class Database {
 public:
  // A closed connection (what a moved-from Database also is); every use fails.
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens the file at `path` read-write, creating it when missing (as mode
  // 0600, so its -wal and -shm files follow; an existing file keeps its
  // mode), with URI names allowed, extended result codes and a 5000 ms busy
  // timeout. A cannot-open failure reads "{sqlite message}: {path}".
  // Closing never checkpoints: the log and its index stay for the next
  // connection, which reads the log back.
  static Result<Database> open(const std::string& path);

  bool is_open() const { return db_ != nullptr; }

  // Compiles one statement; text after it is ignored.
  Result<Statement> prepare(std::string_view sql);

  // The statement of `sql` compiled on first use and kept with the
  // connection, reset and unbound. Hold a ResetGuard while using it, and
  // don't ask for the same text again before it is done.
  Result<Statement*> cached(std::string_view sql);

  // Runs one statement without parameters to its end, ignoring any rows.
  Status execute(std::string_view sql);

  // Runs every statement of `sql` in order, ignoring their rows. The first
  // failure ends the batch; the statements before it have taken effect.
  Status execute_batch(std::string_view sql);

  // Row id of the latest successful insert on this connection.
  int64_t last_insert_rowid() const;
  // Rows changed by the latest finished INSERT, UPDATE or DELETE.
  int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

// `data_dir` joined with "quillmar.db"; an empty `data_dir` gives the bare name.
std::string database_path(const std::string& data_dir);

// Opens `quillmar.db` in `data_dir` and runs the schema batch. Called once, by
// the start-up; any failure closes the connection and comes back unchanged.
// Damage in the schema or in the tables the start-up reads is refused
// before the writer opens the file ("file is not a database", "database
// disk image is malformed"), with the file, its log and its index left byte
// for byte as they were.
Result<Database> open_database(const std::string& data_dir);

// Runs the schema batch on `db`.
Status run_schema(Database& db);

// A prepared statement; finalized when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?`index` (from 1). Text is copied.
  Status bind_int(int index, int64_t value);
  Status bind_real(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_null(int index);
  Status bind_optional_int(int index, const std::optional<int64_t>& value);
  Status bind_optional_text(int index, const std::optional<std::string>& value);

  // Advances: true when a row is ready to read, false when the statement has
  // finished.
  Result<bool> step();

  // Steps to the end, ignoring rows.
  Status run();

  // Column reads of the current row. Each refuses a value of another type
  // (NULL included, except in the optional forms) and text that is not valid
  // UTF-8, with an error naming the column. A real column accepts integers.
  Result<int64_t> read_int(int column) const;
  Result<std::optional<int64_t>> read_optional_int(int column) const;
  Result<double> read_real(int column) const;
  Result<std::optional<double>> read_optional_real(int column) const;
  Result<std::string> read_text(int column) const;
  Result<std::optional<std::string>> read_optional_text(int column) const;
  // The same checks as read_text, without a copy: the view lasts until the
  // statement steps, resets or reads the column as another type.
  Result<std::string_view> read_text_view(int column) const;
  Result<std::optional<std::string_view>> read_optional_text_view(int column) const;
  bool is_null(int column) const;

  // A column value as SQLite holds it, for a reader of many rows that takes
  // the values of the expected types itself and leaves every other case to
  // the read functions above, which give the error. Valid until the
  // statement steps or resets.
  enum class Type { Integer, Real, Text, Blob, Null };
  class Value {
   public:
    Type type() const { return type_; }
    int64_t integer() const;
    double real() const;
    std::string_view text() const;  // the bytes, not checked as UTF-8
    std::string_view blob() const;  // a blob's bytes

   private:
    friend class Statement;
    Value(sqlite3_value* value, Type type) : value_(value), type_(type) {}
    sqlite3_value* value_;
    Type type_;
  };
  // The number of columns of the current row (0 without one).
  int column_count() const;
  // Column `column` of the current row; below column_count() only.
  Value value(int column) const;

  // Back to before the first step, with every parameter unbound.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status bind_result(int rc) const;
  // The value of `column` when it holds the `wanted` type (a real column
  // takes an integer too), null for NULL when `null_allowed`, else the
  // error naming the column.
  Result<sqlite3_value*> checked_value(int column, int wanted, const char* wanted_name, bool null_allowed) const;
  // The text of `value` (of `column`) when it is valid UTF-8.
  Result<std::string_view> checked_text(int column, sqlite3_value* value) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so a statement kept for reuse never
// stays mid-way (holding its read lock) after an early return.
class ResetGuard {
 public:
  explicit ResetGuard(Statement& stmt) : stmt_(&stmt) {}
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;
  ~ResetGuard() { stmt_->reset(); }

 private:
  Statement* stmt_;
};

// Read-only connections to the writer's file, lent one at a time. Thread-safe.
class ReaderPool {
 public:
  // A connection lent by `borrow`; given back when destroyed. Empty when the
  // pool has no connections.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), db_(other.db_) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    explicit operator bool() const { return db_ != nullptr; }
    Database& operator*() const { return *db_; }

   private:
    friend class ReaderPool;
    Lease(ReaderPool* pool, Database* db) : pool_(pool), db_(db) {}
    ReaderPool* pool_;
    Database* db_;
  };

  ReaderPool() = default;
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Opens `count` connections to the file `writer` has open, with
  // "PRAGMA query_only" on, a small page cache and the file read through a
  // memory map (bounded), whose pages are the system's cache itself. A database without a file (in memory) gets
  // none. Call once, before any borrow.
  Status open(const Database& writer, size_t count);

  // A free connection, waiting while all are lent; empty without any.
  Lease borrow();

 private:
  void give_back(Database* db);

  std::vector<std::unique_ptr<Database>> all_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Database*> free_;
};

// A transaction: "BEGIN DEFERRED" when made, "COMMIT" by `commit`, and
// "ROLLBACK" when it ends without a successful commit (a failed rollback is
// ignored: the connection is then back in autocommit anyway, or the next
// BEGIN reports the problem).
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;  // null once committed
};

}  // namespace quillmar::db
