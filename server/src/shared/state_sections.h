// Database sections (db/section.h) on the shared state's connections, for
// tasks: the same helpers, given the state instead of its fields.
//
//   Result<std::optional<db::User>> user = co_await shared::with_database(state, [&](db::Database& db) {
//     return db::load_user(db, db::ById{id});
//   });
//
// Record activity inside the section that made the change, with
// `record_activity(db, ...)` (shared/activity_recording.h) on the connection it holds.
#pragma once

#include <utility>

#include "db/section.h"
#include "shared/app_state.h"

namespace quillmar::shared {

template <typename F>
auto with_database(AppState& state, F fn) {
  return db::with_database(state.database, std::move(fn));
}

// The section of `with_reader` on the calling thread, for a job that is
// already on the blocking pool and has more to do there than read (a token
// check first, a file to open after). A job of another lane than Read may
// wait here for a connection that a read section holds: sections are short,
// and that lane's threads hold none while they do their other work.
template <typename F>
std::invoke_result_t<F&, db::Database&> read_here(AppState& state, F& fn) {
  return db::with_reader_blocking(state.readers, state.database, fn);
}

// `with_database` for sections that only read: `fn` runs on one of the
// state's read-only connections, beside the writer and other readers (the
// section sees what was committed when its first statement started), or on
// the one writing connection under its mutex when there are none. It runs in the
// blocking pool's Read lane, which has a thread per read-only connection.
template <typename F>
auto with_reader(AppState& state, F fn) {
  return db::with_reader(state.readers, state.database, std::move(fn));
}

}  // namespace quillmar::shared
