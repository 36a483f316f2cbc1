/*
 * Carries a library scan from claiming the library to storing its outcome. The id goes into the
 * shared scanning set, the library's name and last report are read, the start is recorded, and
 * scan_library does the walk. The outcome is then written together with an activity entry, which a
 * successful scan gets only if it has something new to tell. The database steps around the walk
 * each take a section of their own.
 */
#include "scan/job.h"

#include "core/log.h"
#include "db/libraries.h"
#include "db/library_scans.h"
#include "db/section.h"
#include "shared/activity_recording.h"

namespace quillmar::scan {

namespace {

// Takes the id out of the scanning set however the job ends, exceptions included.
class ScanningMark {
 public:
  ScanningMark(shared::AppState& state, int64_t id) : state_(state), id_(id) {}
  ~ScanningMark() { end_scanning(state_, id_); }
  // A copy would erase the id a second time, possibly while a later scan of the same library holds
  // it.
  ScanningMark(const ScanningMark&) = delete;
  ScanningMark& operator=(const ScanningMark&) = delete;

 private:
  shared::AppState& state_;
  int64_t id_;
};

// A stored count may be held as a signed or an unsigned integer. A negative one is ruled out
// before the cast, which would turn it into a huge number. A missing key or a value of another
// type counts as different.
bool non_negative_equal(const json::Value& object, const char* key, uint64_t count) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() == count;
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v >= 0 && static_cast<uint64_t>(v) == count;
  }
  return false;
}

// The library's name, or "library {id}" when it has none any more.
Result<std::string> library_name(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(auto libraries, db::libraries_with_counts(db));
  for (db::LibrarySummary& l : libraries) {
    if (l.id == id) return std::move(l.name);
  }
  return "library " + std::to_string(id);
}

}  // namespace

void end_scanning(shared::AppState& state, int64_t library_id) { state.scanning.lock()->erase(library_id); }

bool same_problems_as_before(uint64_t skipped, uint64_t unreadable, const json::Value& previous) {
  return previous.is_object() && non_negative_equal(previous, "skipped", skipped) &&
         non_negative_equal(previous, "unreadable", unreadable);
}

// Changes are always worth an entry; skipped and unreadable files only when their counts differ
// from the last report or there is none. With 3 skipped and 1 unreadable both times and nothing
// updated or removed, there is no entry; with 2 unreadable this time it is a "problem". A scan
// with all four counts at zero gives none.
std::optional<std::string_view> scan_activity_kind(const ScanReport& r, const std::optional<json::Value>& previous) {
  std::string_view kind = r.unreadable > 0 ? "problem" : "scan";
  if (r.updated + r.removed > 0) return kind;
  if (r.skipped + r.unreadable > 0 && (!previous || !same_problems_as_before(r.skipped, r.unreadable, *previous))) {
    return kind;
  }
  return std::nullopt;
}

// Zero counts are left out: 3 updated and 1 skipped give "3 added or updated, 1 skipped" after the
// name. With every count at zero nothing would follow the colon, but scan_activity_kind yields no
// entry for such a report.
std::string scanned_message(std::string_view library_name, const ScanReport& r) {
  std::string parts;
  auto add = [&](uint64_t count, std::string_view what) {
    if (count == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(count);
    parts += what;
  };
  add(r.updated, " added or updated");
  add(r.removed, " removed");
  add(r.skipped, " skipped");
  add(r.unreadable, " couldn't be read");
  return "Scanned " + std::string(library_name) + ": " + parts;
}

void log_scan_finished(int64_t library_id, const ScanReport& report) {
  const log::Field fields[] = {log::display("library", std::to_string(library_id)),
                               log::display("r", report_debug(report))};
  log::event(log::Level::Info, log::MAIN, "scan finished", fields);
}

void log_scan_failed(int64_t library_id, const Error& error) {
  const log::Field fields[] = {log::display("library", std::to_string(library_id))};
  log::event(log::Level::Error, log::MAIN, "scan failed: " + error.to_string(), fields);
}

Result<ScanReport> run_library_scan(shared::AppState& state, int64_t library_id) {
  return run_library_scan_with(state, library_id, probe_media, list_folder);
}

// The prober and the folder lister are parameters, so a caller can run the same job with others
// than the two run_library_scan passes.
Result<ScanReport> run_library_scan_with(shared::AppState& state, int64_t library_id, const Prober& probe,
                                         const ListFolder& list) {
  {
    auto scanning = state.scanning.lock();
    // A second scan of the same library is turned away here, before its mark exists; otherwise its
    // return would erase the running scan's id. The block ends the lock, so other libraries can be
    // claimed during the walk.
    if (!scanning->insert(library_id).second) return Error(std::string(ALREADY_SCANNING));
  }
  ScanningMark mark(state, library_id);

  // Each failure ends the job here with its log line: the timed scan and a
  // new library's first scan drop the result.
  auto failed = [library_id](Error error) -> Result<ScanReport> {
    log_scan_failed(library_id, error);
    return error;
  };

  std::string name;
  std::optional<json::Value> previous;
  {
    auto found =
        db::with_database_blocking(state.database, [&](db::Database& db) { return library_name(db, library_id); });
    if (!found) return failed(std::move(found).error());
    name = std::move(*found);
  }
  {
    // Read before this scan stores its own report, since scan_activity_kind compares the new
    // counts with the last ones.
    auto status = db::with_database_blocking(state.database,
                                             [&](db::Database& db) { return db::library_scan_status(db, library_id); });
    if (!status) return failed(std::move(status).error());
    if (*status && (*status)->last_scan) previous = std::move((*status)->last_scan->report);
  }
  {
    Status started = db::with_database_blocking(
        state.database, [&](db::Database& db) { return db::start_scan_row(db, library_id, shared::unix_now()); });
    if (!started) return failed(std::move(started).error());
  }

  // Copied, so the configuration isn't held for reading during the walk.
  const std::optional<std::string> data_dir = state.system_config.read()->data_dir;
  Result<ScanReport> walked = scan_library(state.database, library_id, probe, list, data_dir);

  // The report row and the activity entry go in one section.
  if (walked) {
    Status finished = db::with_database_blocking(state.database, [&](db::Database& db) -> Status {
      log_scan_finished(library_id, *walked);
      QM_CHECK(db::finish_scan_row(db, library_id, shared::unix_now(), report_json(*walked), std::nullopt));
      if (auto kind = scan_activity_kind(*walked, previous)) {
        shared::record_activity(db, *kind, scanned_message(name, *walked));
      }
      return ok_status();
    });
    // When the outcome can't be stored, the caller gets that error although the walk itself
    // succeeded.
    if (!finished) return failed(std::move(finished).error());
    return walked;
  }

  const Error& failure = walked.error();
  // The failure is logged in here, so the return below hands back the walk's error without going
  // through failed, which would log it twice. The activity entry is written for each failed walk,
  // with no comparison to the previous report.
  Status finished = db::with_database_blocking(state.database, [&](db::Database& db) -> Status {
    log_scan_failed(library_id, failure);
    QM_CHECK(db::finish_scan_row(db, library_id, shared::unix_now(), std::nullopt, failure.to_string()));
    shared::record_activity(db, "problem", "Couldn't scan " + name + ": " + failure.to_string());
    return ok_status();
  });
  if (!finished) return failed(std::move(finished).error());
  return walked;
}

// Scans one library after another. A failed scan doesn't stop the rest, and its result can be
// dropped because the job has logged it. A library already being scanned is passed over without a
// log line. The ids are fixed at the start, so a library added meanwhile waits for the next call.
void scan_all_libraries(shared::AppState& state) {
  auto libraries =
      db::with_database_blocking(state.database, [](db::Database& db) { return db::libraries_with_counts(db); });
  if (!libraries) {
    log::error(log::MAIN, "timed scan: couldn't list the libraries: " + libraries.error().to_string());
    return;
  }
  std::vector<int64_t> ids;
  for (const db::LibrarySummary& l : *libraries) ids.push_back(l.id);
  for (int64_t id : ids) (void)run_library_scan(state, id);
}

}  // namespace quillmar::scan
