// The file answer: one file from the disk, as stored, with byte ranges and
// conditional requests, for both protocols and the relay tunnel.
//
// `serve_file` opens the file and reads its metadata on the blocking pool,
// decides the answer with `plan_file_answer`, and streams the bytes. Data in
// the page cache is taken on the I/O thread without waiting (a read with
// RWF_NOWAIT; before a span that goes out with sendfile, cachestat where the
// kernel has it, else one-byte reads of the same kind); only a piece that
// would wait on the disk goes to the blocking pool. A transport that can
// send from a descriptor (HTTP/1.1 on a plain socket, with sendfile) takes
// pieces of at most FILE_EXTENT bytes as spans of the file and holds no
// buffer; the others read pieces of at most FILE_PIECE bytes into the
// body's one buffer, so a slow reader holds one piece and no thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "http/message.h"

namespace quillmar::http {

inline constexpr size_t FILE_PIECE = 32 * 1024;
inline constexpr size_t FILE_EXTENT = 1024 * 1024;

// Opens the file of an answer when its first bytes are due: blocking, run
// on the pool by the answer's body. The descriptor, or why the file can't be
// read (the body then ends as a failed read does).
using FileOpener = std::function<Result<UniqueFd>()>;

// A file for an answer, with what fstat said of it: opened already (`fd`),
// or to be opened by `open_later` once the answer's body is first asked for
// bytes, so that an answer whose reader takes nothing holds no descriptor.
struct OpenedFile {
  UniqueFd fd;
  FileOpener open_later;
  int error = 0;  // errno of the open or fstat; 0 when both worked
  bool regular = false;
  uint64_t size = 0;
  std::optional<int64_t> modified;
};

// Blocking (run it on the pool): opens `path` read-only and describes it.
OpenedFile open_for_answer(const std::string& path);
// Blocking: describes a descriptor opened by other means (the caller's own
// checks on it done); the result owns it. A failed open is `fd` -1 with its
// errno in `open_error`.
OpenedFile describe_opened(UniqueFd fd, int open_error = 0);
// The same for a descriptor the caller has just described with fstat, as
// `st`: nothing is asked of the system again.
OpenedFile describe_opened(UniqueFd fd, const struct stat& st);
// A file described by `st` and not open yet: `open` opens it when the
// answer's first bytes are due.
OpenedFile describe_unopened(const struct stat& st, FileOpener open);
// A file that could not be opened or described, for errno `error`.
OpenedFile unreadable_file(int error);

// The content type of a path by its extension, in any letter case; for the
// media files served: mp4, m4v, webm, mkv, avi, mov, ts and m2ts;
// "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view path);

// What the answer for a file of `size` bytes modified at `modified` (Unix
// seconds, when the file system gives it) will be.
struct FilePlan {
  enum class Kind {
    Whole,               // 200, the whole file
    Partial,             // 206, [start, start + length)
    NotModified,         // 304
    PreconditionFailed,  // 412
    Unsatisfiable,       // 416, empty body
    Multipart,           // 416, "Cannot serve multipart range requests"
  };
  Kind kind = Kind::Whole;
  uint64_t start = 0;
  uint64_t length = 0;
};

// The rules, first match wins:
//   - if-unmodified-since earlier than the modification time (or none) -> 412;
//   - if-none-match "*" -> 304 (no entity tags are issued, so no other value
//     matches; if-modified-since is then not looked at, as RFC 7232 orders);
//   - if-modified-since not earlier than the modification time -> 304;
//   - no range, or an if-range that is not exactly the current
//     last-modified date -> 200 with the whole file;
//   - the range: 206, or 416 (unparseable, unsatisfiable, several ranges).
// Dates that don't parse are ignored.
FilePlan plan_file_answer(const Headers& headers, uint64_t size, std::optional<int64_t> modified);

// Answers `request` (GET or HEAD; other methods get 405 with "allow:
// GET,HEAD") with the file at `path`. A missing file, denied access or a
// path component that is not a folder, and anything but a regular file,
// give 404 with an empty body; any other failure to open or stat it gives
// 500 with an empty body and the ERROR line "Failed to read file". A read
// failure after the head has gone out ends the body with an error and one
// WARN line with the path and the error.
Task<Response> serve_file(const Request& request, const std::string& path);

// The same answer for a file already described: opened by open_for_answer,
// or by a caller that opens it its own way (describe_opened), or left for the
// body to open (describe_unopened), when an opener's error ends the body as
// a failed read does. `path` gives the content type and names the file in
// the log.
Task<Response> serve_opened_file(const Request& request, OpenedFile file, const std::string& path);

// For tests: while on, every look into the page cache answers that the data
// is not there, so every piece takes the blocking pool's way.
void force_cache_misses_for_tests(bool on);
// For tests: while on, the page cache is looked into by one-byte reads
// only, as on a kernel without cachestat.
void force_cache_probes_for_tests(bool on);

}  // namespace quillmar::http
