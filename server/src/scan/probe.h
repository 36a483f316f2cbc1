// What `ffprobe` tells about one media file, as item columns.
//
// `probe_media` runs `ffprobe -v error -print_format json -show_format
// -show_streams {path}` (found on PATH at each call), reads its document
// and turns it into the item's probe columns; `probe_columns` is that last
// step alone. A probe that can't start, exits other than 0, is killed or
// prints an unreadable document gives nothing: the file is then stored
// without probe data. One probe may run at most PROBE_TIME_LIMIT and print
// at most PROBE_OUTPUT_LIMIT bytes; a probe cut off at the output limit
// logs a WARN line saying so.
//
// Blocking (probe_media): call it from the blocking pool. Pure otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/items.h"
#include "parse/probe_document.h"

namespace quillmar::scan {

// A stalled network share can hang a probe for good; after this the probe
// is killed and counts as failed.
inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{120};

// ffprobe's document for a real file is a few KiB; a file made to look like
// thousands of streams can make it print hundreds of MiB, all held in
// memory. Past this the probe is killed and counts as failed.
inline constexpr size_t PROBE_OUTPUT_LIMIT = 8 * 1024 * 1024;

// PROBE_TIME_LIMIT, or the whole seconds in QUILLMAR_PROBE_TIME_LIMIT_SECS
// (a positive decimal number) when set; the tests use it to cut a hung
// probe short. Read once.
std::chrono::milliseconds probe_time_limit();

// The item fields a probe gives; db/items.h makes them from the item's
// field list.
using db::ProbeColumns;

// The probe columns of the file at `file_path` (only its extension is
// looked at) from its document: the first video and the first audio stream,
// the HDR label of the video stream, the container label and the duration.
ProbeColumns probe_columns(const parse::Output& doc, std::string_view file_path);

// The duration text of the document as a float: an optional sign, digits
// with an optional fraction and exponent, or inf, infinity or nan in any
// letter case; nothing for any other text ("N/A", " 1", "0x10").
std::optional<double> parse_duration(std::string_view text);

// The extension of the last path component (after its last "."), ASCII
// lower-cased: nothing for a name without one, a name whose only "." is its
// first character, an empty extension or one that isn't UTF-8.
std::optional<std::string> file_extension(std::string_view path);

// The ffprobe command line for the file at `path`.
std::vector<std::string> probe_arguments(const std::string& path);

// Runs ffprobe on the file; nothing when the probe fails in any way.
std::optional<ProbeColumns> probe_media(const std::string& path);

}  // namespace quillmar::scan
