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

}  // namespace quillmar::lib
