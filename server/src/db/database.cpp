#include "db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/text.h"

namespace quillmar::db {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

Error message_of(sqlite3* db) {
  // A null handle means SQLite could not even allocate one.
  return Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_NOMEM));
}

Error closed_error() { return Error("the database connection is closed"); }

// Creates a missing database file as 0600 before SQLite opens it, so that its
// journal files, which SQLite gives the database's mode, are private as well.
// Any failure here is left for SQLite's own open to report.
void create_private_file(const std::string& path) {
  // A URI name says where the file lives only once SQLite has parsed it.
  if (path.rfind("file:", 0) == 0) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // exists already (keeps its mode) or can't be made
  // The umask may have taken bits away; the file must be usable by us.
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// How many pages a connection keeps (SQLite's default is 2 MB). The cache
// stays allocated as long as the connection lives, long after the scan or
// list that filled it; the writer keeps 512 KiB for the scans' lookups.
constexpr std::string_view WRITER_CACHE_PRAGMA = "PRAGMA cache_size = -512";

// A read connection reads the database file through a memory map of up to
// this size (SQLite maps no more than the file holds), so a list that goes
// over every page of a library's rows takes them from the system's page
// cache in place, with no read call and no copy, and no connection holds
// pages of its own. Pages still in the write-ahead log are read as before.
// Past the bound (a catalogue of millions of items) the rest is read with
// read calls.
constexpr std::string_view READER_MMAP_PRAGMA = "PRAGMA mmap_size = 268435456";
constexpr std::string_view READER_CACHE_PRAGMA = "PRAGMA cache_size = -128";

// Process-wide settings, made before SQLite's first use (they are refused
// after it); the first open makes them. Without the memory statistics,
// which nothing here reads, an allocation inside SQLite takes no lock that
// all connections share.
void configure_sqlite() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// The tables that the start-up reads or writes before it serves: damage in
// them refuses the start. The catalogue is left out; reading it all would
// make a start as slow as the catalogue is big.
constexpr std::string_view START_TABLES = "('settings', 'libraries', 'activity')";

// Reads the schema and checks the start-up's tables through a connection of
// its own that keeps the log's index in its own memory (exclusive locking
// from the first read), and that never writes: a damaged file is refused
// before any connection has emptied and rebuilt the shared index file, as
// the first connection to a log does. A file that another process has open
// is left to the writer's open: its index is that process's, and in use.
Status check_readable(const std::string& path) {
  QM_ASSIGN_OR_RETURN(Database check, Database::open(path));
  sqlite3* raw = check.handle();
  if (sqlite3_busy_timeout(raw, 0) != SQLITE_OK) return message_of(raw);
  QM_CHECK(check.execute("PRAGMA locking_mode = EXCLUSIVE"));
  QM_CHECK(check.execute("PRAGMA query_only = ON"));
  // The first statement reads and parses the whole schema.
  auto tables =
      check.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name IN " + std::string(START_TABLES));
  if (!tables && (sqlite3_extended_errcode(raw) & 0xff) == SQLITE_BUSY) return ok_status();
  if (!tables) return std::move(tables).error();
  std::vector<std::string> names;
  while (true) {
    QM_ASSIGN_OR_RETURN(bool row, tables->step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(std::string name, tables->read_text(0));
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    // One row "ok", or rows that describe the damage.
    QM_ASSIGN_OR_RETURN(Statement quick, check.prepare("PRAGMA quick_check(\"" + name + "\")"));
    while (true) {
      QM_ASSIGN_OR_RETURN(bool row, quick.step());
      if (!row) break;
      QM_ASSIGN_OR_RETURN(std::string_view finding, quick.read_text_view(0));
      if (finding != "ok") return Error(sqlite3_errstr(SQLITE_CORRUPT));
    }
  }
  return ok_status();
}

}  // namespace

// ---- Database ----

Database::Database(Database&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Database::~Database() {
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::string& path) {
  configure_sqlite();
  create_private_file(path);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = message_of(raw);
    if ((rc & 0xff) == SQLITE_CANTOPEN) err = Error(err.message() + ": " + path);
    sqlite3_close_v2(raw);
    return err;
  }
  Database db(raw);
  // Before the first read: closing the last connection would otherwise
  // checkpoint the log into the main file and delete the log and its index,
  // even after the database was refused as damaged, and take away what a
  // person would copy to recover it. A log left behind is read back by the
  // next connection.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) return message_of(raw);
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS) != SQLITE_OK) return message_of(raw);
  return db;
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return closed_error();
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Error("statement too long");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return message_of(db_);
  }
  if (!stmt) return Error("no SQL statement in the text");
  return Statement(db_, stmt);
}

Result<Statement*> Database::cached(std::string_view sql) {
  if (auto found = cache_.find(sql); found != cache_.end()) {
    found->second.reset();
    return &found->second;
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::move(stmt).error();
  auto [at, added] = cache_.emplace(std::string(sql), std::move(*stmt));
  (void)added;
  return &at->second;
}

Status Database::execute(std::string_view sql) {
  QM_ASSIGN_OR_RETURN(auto stmt, prepare(sql));
  return stmt.run();
}

Status Database::execute_batch(std::string_view sql) {
  if (!db_) return closed_error();
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Error("statement too long");
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return message_of(db_);
    }
    rest = tail;
    if (!raw) continue;  // only blanks or comments were left
    Statement stmt(db_, raw);
    QM_CHECK(stmt.run());
  }
  return ok_status();
}

int64_t Database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int64_t Database::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::string database_path(const std::string& data_dir) {
  if (data_dir.empty()) return "quillmar.db";
  if (data_dir.back() == '/') return data_dir + "quillmar.db";
  return data_dir + "/quillmar.db";
}

Status run_schema(Database& db) { return db.execute_batch(SCHEMA_SQL); }

Result<Database> open_database(const std::string& data_dir) {
  QM_CHECK(check_readable(database_path(data_dir)));
  auto db = Database::open(database_path(data_dir));
  if (!db) return db;
  // On failure `db` goes out of scope here, which closes the connection.
  QM_CHECK(db->execute(WRITER_CACHE_PRAGMA));
  QM_CHECK(run_schema(*db));
  return db;
}

// ---- ReaderPool ----

ReaderPool::Lease::~Lease() {
  if (pool_ && db_) pool_->give_back(db_);
}

Status ReaderPool::open(const Database& writer, size_t count) {
  if (!writer.is_open()) return closed_error();
  const char* file = sqlite3_db_filename(writer.handle(), "main");
  if (file == nullptr || *file == '\0') return ok_status();
  for (size_t i = 0; i < count; ++i) {
    auto db = Database::open(file);
    if (!db) return std::move(db).error();
    // Statements here only read; a write would be a fault, refused by SQLite.
    QM_CHECK(db->execute("PRAGMA query_only = ON"));
    QM_CHECK(db->execute(READER_CACHE_PRAGMA));
    QM_CHECK(db->execute(READER_MMAP_PRAGMA));
    all_.push_back(std::make_unique<Database>(std::move(*db)));
    free_.push_back(all_.back().get());
  }
  return ok_status();
}

ReaderPool::Lease ReaderPool::borrow() {
  if (all_.empty()) return Lease(nullptr, nullptr);
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return !free_.empty(); });
  Database* db = free_.back();
  free_.pop_back();
  return Lease(this, db);
}

void ReaderPool::give_back(Database* db) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(db);
  }
  freed_.notify_one();
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind_result(int rc) const {
  if (rc == SQLITE_OK) return ok_status();
  return message_of(db_);
}

Status Statement::bind_int(int index, int64_t value) { return bind_result(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind_real(int index, double value) { return bind_result(sqlite3_bind_double(stmt_, index, value)); }

Status Statement::bind_text(int index, std::string_view value) {
  return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_null(int index) { return bind_result(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_int(int index, const std::optional<int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = message_of(db_);
  sqlite3_reset(stmt_);
  return err;
}

Status Statement::run() {
  ResetGuard guard(*this);
  while (true) {
    QM_ASSIGN_OR_RETURN(auto row, step());
    if (!row) return ok_status();
  }
}

Result<sqlite3_value*> Statement::checked_value(int column, int wanted, const char* wanted_name,
                                                bool null_allowed) const {
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    return Error("no column " + std::to_string(column) + " in the current row");
  }
  // One call for the value, then plain reads of it: each sqlite3_column_*
  // call checks the statement again, which a list of thousands of rows feels.
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  const int type = sqlite3_value_type(value);
  if (type == wanted || (wanted == SQLITE_FLOAT && type == SQLITE_INTEGER)) return value;
  if (type == SQLITE_NULL && null_allowed) return static_cast<sqlite3_value*>(nullptr);
  const char* name = sqlite3_column_name(stmt_, column);
  return Error("column " + std::to_string(column) + " (" + (name ? name : "?") + ") holds " + type_name(type) +
               ", not " + wanted_name);
}

Result<std::string_view> Statement::checked_text(int column, sqlite3_value* value) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  std::string_view text(data ? data : "", data ? static_cast<size_t>(size) : 0);
  if (!text::is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return Error("column " + std::to_string(column) + " (" + (name ? name : "?") +
                 ") holds text that isn't valid UTF-8");
  }
  return text;
}

Result<int64_t> Statement::read_int(int column) const {
  QM_ASSIGN_OR_RETURN(sqlite3_value * value, checked_value(column, SQLITE_INTEGER, "an integer", false));
  return static_cast<int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<int64_t>> Statement::read_optional_int(int column) const {
  QM_ASSIGN_OR_RETURN(sqlite3_value * value, checked_value(column, SQLITE_INTEGER, "an integer", true));
  if (value == nullptr) return std::optional<int64_t>{};
  return std::optional<int64_t>{static_cast<int64_t>(sqlite3_value_int64(value))};
}

Result<double> Statement::read_real(int column) const {
  QM_ASSIGN_OR_RETURN(sqlite3_value * value, checked_value(column, SQLITE_FLOAT, "a real", false));
  return sqlite3_value_double(value);
}

Result<std::optional<double>> Statement::read_optional_real(int column) const {
  QM_ASSIGN_OR_RETURN(sqlite3_value * value, checked_value(column, SQLITE_FLOAT, "a real", true));
  if (value == nullptr) return std::optional<double>{};
  return std::optional<double>{sqlite3_value_double(value)};
}

Result<std::string_view> Statement::read_text_view(int column) const {
  QM_ASSIGN_OR_RETURN(sqlite3_value * value, checked_value(column, SQLITE_TEXT, "text", false));
  return checked_text(column, value);
}

Result<std::optional<std::string_view>> Statement::read_optional_text_view(int column) const {
  QM_ASSIGN_OR_RETURN(sqlite3_value * value, checked_value(column, SQLITE_TEXT, "text", true));
  if (value == nullptr) return std::optional<std::string_view>{};
  QM_ASSIGN_OR_RETURN(std::string_view text, checked_text(column, value));
  return std::optional<std::string_view>{text};
}

Result<std::string> Statement::read_text(int column) const {
  QM_ASSIGN_OR_RETURN(std::string_view text, read_text_view(column));
  return std::string(text);
}

Result<std::optional<std::string>> Statement::read_optional_text(int column) const {
  QM_ASSIGN_OR_RETURN(std::optional<std::string_view> text, read_optional_text_view(column));
  if (!text) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(*text)};
}

int Statement::column_count() const { return sqlite3_data_count(stmt_); }

Statement::Value Statement::value(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: return Value(value, Type::Integer);
    case SQLITE_FLOAT: return Value(value, Type::Real);
    case SQLITE_TEXT: return Value(value, Type::Text);
    case SQLITE_BLOB: return Value(value, Type::Blob);
    default: return Value(value, Type::Null);
  }
}

int64_t Statement::Value::integer() const { return sqlite3_value_int64(value_); }

double Statement::Value::real() const { return sqlite3_value_double(value_); }

std::string_view Statement::Value::text() const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value_));
  return data ? std::string_view(data, static_cast<size_t>(sqlite3_value_bytes(value_))) : std::string_view();
}

std::string_view Statement::Value::blob() const {
  const auto* data = static_cast<const char*>(sqlite3_value_blob(value_));
  return data ? std::string_view(data, static_cast<size_t>(sqlite3_value_bytes(value_))) : std::string_view();
}

bool Statement::is_null(int column) const {
  return column >= 0 && column < sqlite3_data_count(stmt_) && sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db) {
  QM_CHECK(db.execute("BEGIN DEFERRED"));
  return Transaction(db);
}

Status Transaction::commit() {
  if (!db_) return Error("the transaction has ended");
  QM_CHECK(db_->execute("COMMIT"));
  db_ = nullptr;
  return ok_status();
}

Transaction::~Transaction() {
  if (db_) (void)db_->execute("ROLLBACK");
}

}  // namespace quillmar::db
