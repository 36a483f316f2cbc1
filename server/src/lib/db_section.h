// The one way a task reaches the database.
//
// `with_database(state, fn)` runs `fn(db::Database&)` on the blocking pool
// while holding the shared state's database mutex, and resumes the awaiting
// task with `fn`'s result on the task's own executor. No SQLite call and no
// wait for the database mutex ever happens on an I/O thread this way, and a
// task waiting for the database holds up nothing else on its thread.
//
// Keep sections short: no waiting inside `fn` (it runs on a pool thread with
// the mutex held), and call `record_activity_in` for the activity log inside
// a section rather than `record_activity`, which takes the mutex itself.
//
//   Result<std::optional<User>> user = co_await lib::with_database(state, [&](db::Database& db) {
//     return auth::load_user(db, auth::ById{id});
//   });
#pragma once

#include <type_traits>
#include <utility>

#include "core/task.h"
#include "lib/database.h"
#include "lib/state.h"

namespace quillmar::lib {

template <typename F>
Task<std::invoke_result_t<F&, db::Database&>> with_database(AppState& state, F fn) {
  // References only: the section runs while this frame waits for it.
  auto section = [&state, &fn]() -> std::invoke_result_t<F&, db::Database&> {
    auto db = state.database.lock();
    return fn(*db);
  };
  co_return co_await run_blocking(std::move(section));
}

// `with_database` for sections that only read: `fn` runs on one of the
// state's read-only connections, beside the writer and other readers (it
// sees what was committed when its first statement started), or under the
// database mutex on the one connection when there are none.
template <typename F>
Task<std::invoke_result_t<F&, db::Database&>> with_reader(AppState& state, F fn) {
  auto section = [&state, &fn]() -> std::invoke_result_t<F&, db::Database&> {
    if (db::ReaderPool::Lease reader = state.readers.borrow()) return fn(*reader);
    auto db = state.database.lock();
    return fn(*db);
  };
  co_return co_await run_blocking(std::move(section));
}

}  // namespace quillmar::lib
