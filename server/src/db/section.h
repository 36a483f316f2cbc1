// A database section: a few statements on the process's one connection, run
// on the blocking pool while its mutex is held.
//
// `with_database(database, fn)` runs `fn(Database&)` on the blocking pool
// with the mutex of `database` held, and resumes the awaiting task with
// `fn`'s result on the task's own executor. No SQLite call and no wait for
// the mutex ever happens on an I/O thread this way, and a task waiting for
// the database holds up nothing else on its thread.
//
// Keep sections short: no waiting inside `fn` (it runs on a pool thread with
// the mutex held).
#pragma once

#include <type_traits>
#include <utility>

#include "core/locked.h"
#include "core/task.h"
#include "db/database.h"

namespace quillmar::db {

template <typename F>
Task<std::invoke_result_t<F&, Database&>> with_database(Locked<Database>& database, F fn) {
  // References only: the section runs while this frame waits for it.
  auto section = [&database, &fn]() -> std::invoke_result_t<F&, Database&> {
    auto db = database.lock();
    return fn(*db);
  };
  co_return co_await run_blocking_in(BlockingLane::Database, std::move(section));
}

}  // namespace quillmar::db
