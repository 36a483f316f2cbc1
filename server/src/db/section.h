// Database sections: a few statements on the process's one writing
// connection, run while its mutex is held, or on a read-only connection.
// Every use of the connection outside this layer goes through one of these.
//
// `with_database(database, fn)` runs `fn(Database&)` on the blocking pool
// with the mutex of `database` held, and resumes the awaiting task with
// `fn`'s result on the task's own executor. No SQLite call and no wait for
// the mutex ever happens on an I/O thread this way, and a task waiting for
// the database holds up nothing else on its thread. This is the way in for
// tasks.
//
// `with_database_blocking(database, fn)` is its twin for work that already
// runs on the blocking pool (a scan takes the mutex per step, so the
// routes and the timed scan's sections can run between two of its files).
// It waits for the mutex on the calling thread: only from the blocking pool,
// never on an I/O thread.
//
// `with_reader(readers, database, fn)` runs `fn` in the blocking pool's Read
// lane (a thread per read-only connection) on a read-only connection of
// `readers`, in one read transaction, or under the mutex of `database` when
// the pool has none (a database in memory). `with_reader_blocking` is its
// twin for a job already on the blocking pool.
//
// Keep sections short: no waiting inside `fn` (it runs on a pool thread with
// the mutex held). The mutex is not re-entrant: never start a section inside
// another.
#pragma once

#include <type_traits>
#include <utility>

#include "core/locked.h"
#include "core/task.h"
#include "db/database.h"

namespace quillmar::db {

template <typename F>
std::invoke_result_t<F&, Database&> with_database_blocking(Locked<Database>& database, F&& fn) {
  auto db = database.lock();
  return fn(*db);
}

template <typename F>
Task<std::invoke_result_t<F&, Database&>> with_database(Locked<Database>& database, F fn) {
  // References only: the section runs while this frame waits for it.
  auto section = [&database, &fn]() -> std::invoke_result_t<F&, Database&> {
    return with_database_blocking(database, fn);
  };
  co_return co_await run_blocking_in(BlockingLane::Database, std::move(section));
}

namespace detail {

// A read section's statements share one read transaction, which the first
// of them takes: the section sees one snapshot, and the file's locks are
// taken and let go once rather than once a statement. Without it (BEGIN
// failed) each statement still reads on its own.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Database& db) : db_(db) {
    auto begin = db_.cached("BEGIN");
    open_ = begin && (*begin)->run().ok();
  }
  ~ReadSnapshot() {
    if (!open_) return;
    auto commit = db_.cached("COMMIT");
    if (!commit || !(*commit)->run().ok()) (void)db_.execute("ROLLBACK");
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace detail

// A section that only reads: it sees what was committed when its first
// statement started, and it runs beside the writer and the other readers.
template <typename F>
std::invoke_result_t<F&, Database&> with_reader_blocking(ReaderPool& readers, Locked<Database>& database, F&& fn) {
  if (ReaderPool::Lease reader = readers.borrow()) {
    detail::ReadSnapshot snapshot(*reader);
    return fn(*reader);
  }
  return with_database_blocking(database, fn);
}

template <typename F>
Task<std::invoke_result_t<F&, Database&>> with_reader(ReaderPool& readers, Locked<Database>& database, F fn) {
  auto section = [&readers, &database, &fn]() -> std::invoke_result_t<F&, Database&> {
    return with_reader_blocking(readers, database, fn);
  };
  co_return co_await run_blocking_in(BlockingLane::Read, std::move(section));
}

}  // namespace quillmar::db
