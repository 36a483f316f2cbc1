/*
 * Walks a library folder and brings its stored rows in step with what is found. scan_library takes
 * items from the Walker one by one: files pass the extension, UTF-8 and data directory tests, and
 * those not stored with the same size are probed, named by name_row and written. On the way it
 * gathers `seen`, the files found, and `unread`, the paths that failed. The removal needs both
 * complete, so it runs only after the last item, and an error return during the walk deletes
 * nothing.
 */
#include "scan/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <unordered_set>

#include "core/text.h"
#include "db/items.h"
#include "db/libraries.h"
#include "db/section.h"
#include "parse/episode.h"
#include "parse/title.h"
#include "system/folder_readability.h"
#include "system/own_files.h"

namespace quillmar::scan {

namespace {

// Lower case only, because file_extension lower-cases what is compared with these.
constexpr std::array<std::string_view, 8> MEDIA_EXTENSIONS = {"mkv", "mp4", "m4v", "avi", "mov", "webm", "ts", "m2ts"};

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name without its last "." and extension.
std::string_view file_stem(std::string_view path) {
  std::string_view name = last_component(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The name of the folder holding the file, when the path has one.
std::optional<std::string_view> parent_name(std::string_view path) {
  // /m/Heat (1995)/a.mkv gives "Heat (1995)", while a.mkv and /a.mkv give nothing.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  if (parent.empty()) return std::nullopt;
  std::string_view name = last_component(parent);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  return name;
}

// Fills kind, title, year, show, season and episode; false for an episode
// file whose name has no season and episode.
bool name_row(db::ItemRow& row, const db::LibraryRoot& root, const std::string& path) {
  if (root.kind == "shows") {
    std::optional<parse::Episode> episode = parse::parse_episode(path, root.path);
    if (!episode) return false;
    char mark[32];
    // Two digits are a minimum: season 1, episode 2 gives " S01E02", and episode 100 keeps all
    // three. Even two 11-character ints need only 26 of the 32 bytes.
    std::snprintf(mark, sizeof mark, " S%02dE%02d", episode->season, episode->episode);
    row.kind = "episode";
    row.title = episode->show_title + mark;
    row.show_title = episode->show_title;
    row.season = episode->season;
    row.episode = episode->episode;
    return true;
  }
  row.kind = "movie";
  parse::TitleYear stem = parse::parse_title_year(file_stem(path));
  if (stem.year) {
    row.title = std::move(stem.title);
    row.year = stem.year;
    return true;
  }
  if (auto folder = parent_name(path)) {
    parse::TitleYear from_folder = parse::parse_title_year(*folder);
    // The folder is used only when its name gives a year; otherwise the file's own title stands,
    // without a year.
    if (from_folder.year) {
      row.title = std::move(from_folder.title);
      row.year = from_folder.year;
      return true;
    }
  }
  row.title = std::move(stem.title);
  return true;
}

// Links are followed out of the library folder, but never into the data
// directory: its database would be served to every viewer, and probing it
// would open it by another path and drop the connection's locks. Decided
// with realpath and stat only; the file itself is never opened here.
bool leads_into_data_dir(const std::optional<std::string>& data_dir, const std::string& path) {
  return data_dir && system::resolves_into_data_dir(*data_dir, path);
}

}  // namespace

bool is_media_file(std::string_view path) {
  std::optional<std::string> ext = file_extension(path);
  if (!ext) return false;
  for (std::string_view m : MEDIA_EXTENSIONS) {
    if (*ext == m) return true;
  }
  return false;
}

Error library_not_found(int64_t library_id) { return Error("library " + std::to_string(library_id) + " not found"); }

bool under_unread_path(std::string_view path, const std::vector<std::string>& unread) {
  for (std::string_view u : unread) {
    while (u.size() > 1 && u.back() == '/') u.remove_suffix(1);
    if (path.size() < u.size() || path.compare(0, u.size(), u) != 0) continue;
    // The prefix has to end at a component border. "/" needs its own test, since in /a.mkv the
    // character after the prefix is "a", not a slash.
    if (path.size() == u.size() || u == "/" || path[u.size()] == '/') return true;
  }
  return false;
}

Result<ScanReport> scan_library(Locked<db::Database>& database, int64_t library_id, const Prober& probe,
                                const ListFolder& list, const std::optional<std::string>& data_dir) {
  auto found =
      db::with_database_blocking(database, [&](db::Database& db) { return db::load_library_root(db, library_id); });
  if (!found) return std::move(found).error();
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when no library has this id.
  if (!*found) return library_not_found(library_id);
  const db::LibraryRoot root = std::move(**found);

  // Nothing is read or changed when the library folder itself can't be opened.
  if (DIR* dir = ::opendir(root.path.c_str())) {
    ::closedir(dir);
  } else {
    // Saved before the message is built, as later calls may change errno. Without this check the
    // Walker would report the root as one unreadable path and the scan would finish as a success.
    const int open_error = errno;
    return Error("can't open " + text::to_utf8_lossy(root.path) + ": " + system::folder_problem(open_error));
  }

  ScanReport report;
  std::unordered_set<std::string> seen;
  std::vector<std::string> unread;

  Walker walker(root.path, list);
  while (std::optional<WalkItem> item = walker.next()) {
    if (auto* error = std::get_if<WalkError>(&*item)) {
      ++report.unreadable;
      if (error->names_path) push_example(report.unreadable_examples, error->path);
      // Kept even when no example is listed above, so that rows below a partly read folder survive
      // the removal.
      unread.push_back(std::move(error->path));
      continue;
    }
    auto& entry = std::get<WalkEntry>(*item);
    if (entry.type != EntryType::File || !is_media_file(entry.path)) continue;
    // These files don't enter `seen`, so a row stored earlier for such a path is treated like that
    // of a vanished file.
    if (!text::is_valid_utf8(entry.path) || leads_into_data_dir(data_dir, entry.path)) {
      ++report.skipped;
      push_example(report.skipped_examples, entry.path);
      continue;
    }
    struct stat st {};
    // stat follows links, so this is the target's size; on failure the file goes on with size 0.
    const int64_t size = ::stat(entry.path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    seen.insert(entry.path);

    auto unchanged = db::with_database_blocking(
        database, [&](db::Database& db) { return db::item_unchanged(db, entry.path, size); });
    if (!unchanged) return std::move(unchanged).error();
    if (*unchanged) {
      ++report.unchanged;
      continue;
    }

    std::optional<ProbeColumns> probed = probe(entry.path);

    db::ItemRow row;
    row.library_id = library_id;
    row.path = entry.path;
    row.size_bytes = size;
    // The path is in `seen` by now, so a row stored for it earlier stays although the file counts
    // as skipped.
    if (!name_row(row, root, entry.path)) {
      ++report.skipped;
      push_example(report.skipped_examples, entry.path);
      continue;
    }
    if (probed) db::take_probe(row, std::move(*probed));
    QM_CHECK(db::with_database_blocking(database, [&row](db::Database& db) { return db::upsert_item(db, row); }));
    ++report.updated;
  }

  // The removal query and its deletes in one hold.
  auto removal = [&](db::Database& db) -> Result<uint64_t> {
    // The test runs with the database mutex held, so it looks only at the two collections in
    // memory and not at the disk.
    auto vanished = db::vanished_items(db, library_id, [&](std::string_view path) {
      return !seen.contains(std::string(path)) && !under_unread_path(path, unread);
    });
    if (!vanished) return std::move(vanished).error();
    for (int64_t id : *vanished) QM_CHECK(db::delete_item(db, id));
    return vanished->size();
  };
  QM_ASSIGN_OR_RETURN(report.removed, db::with_database_blocking(database, removal));
  return report;
}

}  // namespace quillmar::scan
