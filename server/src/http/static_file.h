// The file answer: one file from the disk, as stored, with byte ranges and
// conditional requests, for both protocols and the relay tunnel.
//
// `serve_file` opens the file and reads its metadata on the blocking pool,
// decides the answer with `plan_file_answer`, and streams the bytes in
// pieces of at most FILE_PIECE bytes read on the blocking pool, one piece
// ahead of the one being sent, into two buffers that are reused: a slow
// reader holds two pieces and no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "http/message.h"

namespace quillmar::http {

inline constexpr size_t FILE_PIECE = 64 * 1024;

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

// How `serve_file` opens the file, on the blocking pool: `path` opened
// with `flags`, giving the descriptor or minus an errno. A caller passes its
// own to vet the file through the descriptor it will be read from.
using OpenFile = std::function<int(const std::string& path, int flags)>;

// Answers `request` (GET or HEAD; other methods get 405 with "allow:
// GET,HEAD") with the file at `path`, opened by `opener` (plain open(2)
// when empty). A missing file, denied access or a path component that is
// not a folder, and anything but a regular file, give 404 with an empty
// body; any other failure to open or stat it gives 500 with an empty body
// and the ERROR line "Failed to read file". A read failure after the head
// has gone out ends the body with an error.
Task<Response> serve_file(const Request& request, const std::string& path, OpenFile opener = {});

}  // namespace quillmar::http
