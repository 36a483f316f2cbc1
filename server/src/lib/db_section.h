// The one way a task reaches the database: a section (db/section.h) on the
// shared state's connection.
//
// Call `record_activity_in` for the activity log inside a section rather than
// `record_activity`, which takes the mutex itself.
//
//   Result<std::optional<db::User>> user = co_await lib::with_database(state, [&](db::Database& db) {
//     return db::load_user(db, db::ById{id});
//   });
#pragma once

#include <utility>

#include "db/section.h"
#include "lib/state.h"

namespace quillmar::lib {

template <typename F>
auto with_database(AppState& state, F fn) {
  return db::with_database(state.database, std::move(fn));
}

// The section of `with_reader` on the calling thread, for a job that is
// already in the Read lane and has more to do there than read (a token
// check first).
template <typename F>
std::invoke_result_t<F&, db::Database&> read_here(AppState& state, F& fn) {
  if (db::ReaderPool::Lease reader = state.readers.borrow()) return fn(*reader);
  auto db = state.database.lock();
  return fn(*db);
}

// `with_database` for sections that only read: `fn` runs on one of the
// state's read-only connections, beside the writer and other readers (each
// statement sees what was committed when it started), or under the
// database mutex on the one connection when there are none. It runs in the
// blocking pool's Read lane, which has a thread per read-only connection.
template <typename F>
Task<std::invoke_result_t<F&, db::Database&>> with_reader(AppState& state, F fn) {
  co_return co_await run_blocking_in(BlockingLane::Read, [&state, &fn] { return read_here(state, fn); });
}

}  // namespace quillmar::lib
