// One walk of one library folder: brings the library's `items` rows in step
// with the disk.
//
// New and resized media files are probed and written, files whose path and
// size are stored already are left alone, and once the whole tree has been
// walked the rows of files that are gone are deleted, except those under a
// path the walk couldn't read (a folder it couldn't open or read to the
// end, a link it couldn't follow, a loop). Rows are written one statement at
// a time, so a walk cut short keeps what it wrote.
//
// Blocking and long: runs on a thread of the blocking pool. It holds the
// database mutex in short sections only (the library lookup, each file's
// unchanged test, each file's upsert, the removal) and never while it lists
// folders or a probe runs. It writes no log line, activity entry or
// scan row: the scan job does that from its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/locked.h"
#include "db/database.h"
#include "scan/probe.h"
#include "scan/report.h"
#include "scan/walker.h"

namespace quillmar::scan {

// The media files: these extensions, in any ASCII letter case.
bool is_media_file(std::string_view path);

// "library {id} not found".
Error library_not_found(int64_t library_id);

// Whether `path` equals one of `unread` or lies below it, compared by
// whole path components (/m/A covers /m/A/a.mkv, not /m/AB/a.mkv).
bool under_unread_path(std::string_view path, const std::vector<std::string>& unread);

// How the walk probes one file; probe_media in the server.
using Prober = std::function<std::optional<ProbeColumns>(const std::string& path)>;

// Walks library `library_id`. A media file whose resolved location lies in
// `data_dir` (the server's own files, reached through a link) counts as
// skipped and is neither probed nor stored. Errors: "library {id} not
// found"; "can't open {folder}: {why}" when the library folder can't be
// opened (nothing is changed then); a database error, as SQLite words it,
// from the unchanged test, an upsert, the removal query or a delete
// (changes before it stay).
Result<ScanReport> scan_library(Locked<db::Database>& database, int64_t library_id, const Prober& probe = probe_media,
                                const ListFolder& list = list_folder,
                                const std::optional<std::string>& data_dir = std::nullopt);

}  // namespace quillmar::scan
