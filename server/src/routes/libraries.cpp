/*
 * Creates, lists, renames and deletes libraries. Changes are for the owner; listing is open to
 * every approved person but shows viewers only the libraries granted to them, without folder
 * details. Work alternates between database sections and blocking jobs, so slow disks don't hold
 * up the database: creation checks the folder, stores the row, records the activity, then starts a
 * detached first scan. Handlers usually read the summary back after a change, so answers show what
 * was stored.
 */
#include "routes/libraries.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "core/log.h"
#include "core/text.h"
#include "db/libraries.h"
#include "db/library_scans.h"
#include "routes/extract.h"
#include "routes/roles.h"
#include "scan/job.h"
#include "shared/activity_recording.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"
#include "system/folder_readability.h"
#include "system/host.h"
#include "system/library_folder.h"

namespace quillmar::routes {

namespace {

struct NewLibrary {
  std::string name;
  std::string kind;
  std::string path;
};

auto json_record(json::Tag<NewLibrary>) {
  return json::record<NewLibrary>("NewLibrary", json::field("name", &NewLibrary::name),
                                  json::field("kind", &NewLibrary::kind), json::field("path", &NewLibrary::path));
}

struct RenameLibrary {
  std::string name;
};

auto json_record(json::Tag<RenameLibrary>) {
  return json::record<RenameLibrary>("RenameLibrary", json::field("name", &RenameLibrary::name));
}

// The name without surrounding white space, or nothing unless it holds 1 to
// 64 characters.
std::optional<std::string> checked_name(std::string_view name) {
  std::string trimmed(text::trim(name));
  const size_t n = text::code_point_count(trimmed);
  // Length counts code points, not bytes: 64 letters "é" take 128 bytes in UTF-8 and still pass. A
  // name of spaces trims to zero and is refused.
  if (n < 1 || n > 64) return std::nullopt;
  return trimmed;
}

const char* const NAME_LENGTH = "library names are 1 to 64 characters";

// The first entry with the id, taking it out of the list.
std::optional<db::LibrarySummary> take_library_by_id(std::vector<db::LibrarySummary> libraries, int64_t id) {
  // The list is taken by value because the match is moved out of it; callers hand over a list they
  // no longer need.
  for (auto& l : libraries) {
    if (l.id == id) return std::move(l);
  }
  return std::nullopt;
}

// The members every caller may see. list_libraries adds the management members to this object, so
// anything added here reaches viewers too.
json::Value summary_json(const db::LibrarySummary& l) {
  json::Value o = json::Value::object();
  o["id"] = l.id;
  o["name"] = l.name;
  o["kind"] = l.kind;
  o["item_count"] = l.item_count;
  return o;
}

http::Response write_library_summary(const db::LibrarySummary& l, int status = 200) {
  return api::json_answer(summary_json(l), status);
}

}  // namespace

namespace {

// The first scan of a new library; its outcome is recorded by the scan job
// itself (the scan row and the activity log), so nothing is returned.
Task<void> first_scan(std::shared_ptr<shared::AppState> state, int64_t id) {
  // The job refers to `state` in this coroutine's frame. That frame waits for the job and owns a
  // share of the state, so the reference holds for the whole scan.
  auto job = [&state, id] { return scan::run_library_scan(*state, id); };
  (void)co_await run_blocking_in(BlockingLane::Long, job);
}

}  // namespace

// Takes shared ownership because the scan outlives the request that started it. Returns at once,
// without waiting for the scan.
void spawn_first_scan(std::shared_ptr<shared::AppState> state, int64_t id) {
  spawn_detached(first_scan(std::move(state), id));
}

Task<http::Response> create_library(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(body, co_await ctx.json_body<NewLibrary>());
  if (!is_owner(user)) co_return ctx.error(owner_only());

  auto name = checked_name(body.name);
  if (!name) co_return ctx.error(api::ApiError::bad_request(NAME_LENGTH));
  // Exact, case-sensitive match: "Movies" is refused.
  if (body.kind != "movies" && body.kind != "shows") {
    co_return ctx.error(api::ApiError::bad_request("a library holds movies or shows"));
  }
  const std::string shown(text::trim(body.path));
  // Rejects blank and relative paths before a blocking job is spent on them.
  if (shown.empty() || shown.front() != '/')
    co_return ctx.error(api::ApiError::bad_request("pick a folder on this server"));

  shared::AppState& state = ctx.state();
  shared::InstallKind install;
  {
    // Copied under a short guard, which is gone before the co_await below.
    auto config = state.system_config.read();
    install = config->install;
  }

  Result<std::string, Refusal> checked =
      co_await run_blocking([&shown, install] { return system::check_library_folder(shown, install); });
  if (!checked) co_return ctx.error(std::move(checked).error());
  // From here on the checked folder is used, not the text the caller sent: it is what gets
  // compared, stored and recorded.
  const std::string& folder = *checked;

  // The overlap test and the insert under one hold, so two creations of the
  // same or nested folders can't both pass.
  struct Stored {
    // When set, the text that refuses the request, and `id` is then 0 and means nothing.
    std::optional<std::string> overlap;
    int64_t id = 0;
  };
  const std::string& kind = body.kind;
  Result<Stored> stored = co_await shared::with_database(state, [&](db::Database& db) -> Result<Stored> {
    QM_ASSIGN_OR_RETURN(const std::vector<db::LibraryPath> libraries, db::list_library_paths(db));
    // An overlap is returned as a value, not as an error, so it can be answered with 400 while
    // database failures stay 500.
    if (auto overlap = db::library_overlap(libraries, folder)) return Stored{std::move(overlap), 0};
    QM_ASSIGN_OR_RETURN(const int64_t id, db::upsert_library(db, *name, kind, folder));
    return Stored{std::nullopt, id};
  });
  if (!stored) co_return ctx.error(api::ApiError::internal(std::move(stored).error()));
  if (stored->overlap) co_return ctx.error(api::ApiError::bad_request(std::move(*stored->overlap)));
  const int64_t id = stored->id;

  // A second section, so another request can run between the two. If the library was deleted
  // meanwhile, it isn't found here: nothing is recorded, the answer is 404 and no scan starts.
  Result<std::optional<db::LibrarySummary>> created = co_await shared::with_database(
      state, [id, &folder](db::Database& db) -> Result<std::optional<db::LibrarySummary>> {
        QM_ASSIGN_OR_RETURN(std::vector<db::LibrarySummary> libraries, db::libraries_with_counts(db));
        std::optional<db::LibrarySummary> library = take_library_by_id(std::move(libraries), id);
        if (library) shared::record_activity(db, "library", "Added the " + library->name + " library (" + folder + ")");
        return library;
      });
  if (!created) co_return ctx.error(api::ApiError::internal(std::move(created).error()));
  if (!*created) co_return ctx.error(api::ApiError::not_found("library"));

  // Started last, once both sections have succeeded, so the scan job finds the row in place.
  spawn_first_scan(ctx.state_ptr(), id);
  co_return write_library_summary(**created, 201);
}

Task<http::Response> list_libraries(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  shared::AppState& state = ctx.state();
  // Decides two things below: whether grants are ignored, and whether scan status and folder
  // details are included.
  const bool management = is_owner_or_manager(user);

  struct Entry {
    db::LibrarySummary summary;
    // Filled for management only; `details` takes an empty status as the sign to write the plain
    // summary.
    std::optional<db::LibraryScanStatus> status;
  };
  Result<std::vector<Entry>> read =
      co_await shared::with_database(state, [&](db::Database& db) -> Result<std::vector<Entry>> {
        QM_ASSIGN_OR_RETURN(std::vector<db::LibrarySummary> libraries, db::libraries_with_counts(db));
        std::vector<Entry> out;
        for (auto& l : libraries) {
          // Skipped before anything else is read, so a library without a grant leaves no trace in
          // a viewer's answer.
          if (!management && !db::can_see_library(user, l.id)) continue;
          Entry e{std::move(l), std::nullopt};
          if (management) {
            // Reads the id from `e.summary`, since `l` has been moved from. One failing status
            // fails the whole list with 500.
            QM_ASSIGN_OR_RETURN(e.status, db::library_scan_status(db, e.summary.id));
          }
          out.push_back(std::move(e));
        }
        return out;
      });
  if (!read) co_return ctx.error(api::ApiError::internal(std::move(read).error()));

  // Each folder's state, with no database lock held: opening it, the space
  // of its file system and the texts about it all reach the disk.
  auto details = [&state, &read] {
    json::Value list = json::Value::array();
    for (const Entry& e : *read) {
      json::Value o = summary_json(e.summary);
      if (e.status) {
        const db::LibraryScanStatus& st = *e.status;
        // 0 means the folder opened; any other value is the error that the "problem" and "fix"
        // texts are made from.
        const int opened = system::open_folder_error(st.path);
        shared::InstallKind install;
        {
          auto config = state.system_config.read();
          install = config->install;
        }
        bool scanning = false;
        {
          auto set = state.scanning.lock();
          // A snapshot: the lock is released at once, and a scan may start or end before the
          // answer is sent.
          scanning = set->count(e.summary.id) > 0;
        }
        o["path"] = st.path;
        o["size_bytes"] = st.size;
        // A library that was never scanned gets "last_scan": null. A scan with no end yet gets an
        // object whose "finished_at" is null, so clients can tell the two apart.
        if (st.last_scan) {
          json::Value last = json::Value::object();
          last["started_at"] = st.last_scan->started_at;
          last["finished_at"] = st.last_scan->finished_at ? json::Value(*st.last_scan->finished_at) : json::Value();
          // Stored reports come out with their members sorted by key.
          last["report"] = st.last_scan->report ? json::Value(json::Sorted(*st.last_scan->report)) : json::Value();
          last["error"] = st.last_scan->error ? json::Value(*st.last_scan->error) : json::Value();
          o["last_scan"] = std::move(last);
        } else {
          o["last_scan"] = nullptr;
        }
        o["scanning"] = scanning;
        o["readable"] = opened == 0;
        // "problem" and "fix" are always present for management, as null when "readable" is true.
        o["problem"] = opened == 0 ? json::Value() : json::Value(system::folder_problem(opened));
        o["fix"] = opened == 0 ? json::Value() : json::Value(system::folder_fix(install, st.path));
        system::write_disk_space(o, "space", system::disk_space(st.path));
      }
      list.push_back(std::move(o));
    }
    return list;
  };
  co_return api::json_answer(co_await run_blocking(details));
}

Task<http::Response> rename_library(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  QM_EXTRACT(body, co_await ctx.json_body<RenameLibrary>());
  if (!is_owner(user)) co_return ctx.error(owner_only());
  auto name = checked_name(body.name);
  if (!name) co_return ctx.error(api::ApiError::bad_request(NAME_LENGTH));

  const int64_t library = id;
  Result<std::optional<db::LibrarySummary>> renamed = co_await shared::with_database(
      ctx.state(), [&name, library](db::Database& db) -> Result<std::optional<db::LibrarySummary>> {
        // The update and the read back share one section, so the summary returned carries this
        // name and not one from a later rename.
        QM_ASSIGN_OR_RETURN(const bool changed, db::rename_library_row(db, library, *name));
        // No row changed means no such library; the empty result becomes the 404 below.
        if (!changed) return std::optional<db::LibrarySummary>{};
        QM_ASSIGN_OR_RETURN(std::vector<db::LibrarySummary> libraries, db::libraries_with_counts(db));
        return take_library_by_id(std::move(libraries), library);
      });
  if (!renamed) co_return ctx.error(api::ApiError::internal(std::move(renamed).error()));
  if (!*renamed) co_return ctx.error(api::ApiError::not_found("library"));
  co_return write_library_summary(**renamed);
}

Task<http::Response> delete_library(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());
  if (!is_owner(user)) co_return ctx.error(owner_only());

  const int64_t library = id;
  // The name as it was goes into the activity entry, recorded with the delete.
  Result<bool> removed = co_await shared::with_database(ctx.state(), [library](db::Database& db) -> Result<bool> {
    // Must be read before the delete, after which the name can't be looked up.
    QM_ASSIGN_OR_RETURN(const std::vector<db::LibrarySummary> libraries, db::libraries_with_counts(db));
    std::string name;
    for (const auto& l : libraries) {
      if (l.id == library) name = l.name;
    }
    QM_ASSIGN_OR_RETURN(const bool deleted, db::delete_library_row(db, library));
    // Recorded only when a row was removed, so deleting an unknown id leaves no entry and answers
    // 404.
    if (deleted) shared::record_activity(db, "library", "Removed the " + name + " library");
    return deleted;
  });
  if (!removed) co_return ctx.error(api::ApiError::internal(std::move(removed).error()));
  if (!*removed) co_return ctx.error(api::ApiError::not_found("library"));
  co_return api::ApiContext::no_content();
}

}  // namespace quillmar::routes
