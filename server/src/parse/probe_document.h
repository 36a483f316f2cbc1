// The JSON document `ffprobe -print_format json -show_format -show_streams`
// writes, as far as the library walk reads it.
//
// Only the members below are kept; every other member is skipped whatever
// its shape, but the whole document must still be well-formed JSON. The
// reader is strict where the walk relies on types: a listed member given
// twice, a text member holding a number, an integer member holding 1920.0 or
// "1920", a null `streams` or `side_data_list`, nesting deeper than 127
// levels or anything but white space after the document make it unreadable.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace quillmar::parse {

// The container description.
struct Format {
  std::optional<std::string> format_name;
  // Seconds as decimal text, e.g. "12.5"; "N/A" and the like stay text here.
  std::optional<std::string> duration;
};

// One stream, in the order ffprobe lists them.
struct Stream {
  std::optional<std::string> codec_type;  // "video", "audio", ...
  std::optional<std::string> codec_name;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> channels;
  std::optional<std::string> color_transfer;
  // Generic values; the walk looks for an object with "dv_profile" here.
  std::vector<json::Value> side_data_list;
};

// The whole document.
struct Output {
  std::vector<Stream> streams;
  std::optional<Format> format;
};

// Records are read from JSON objects only: ffprobe never writes the array form.
inline auto json_record(json::Tag<Format>) {
  return json::record<Format>("Format", json::field("format_name", &Format::format_name),
                              json::field("duration", &Format::duration))
      .objects_only();
}

inline auto json_record(json::Tag<Stream>) {
  return json::record<Stream>("Stream", json::field("codec_type", &Stream::codec_type),
                              json::field("codec_name", &Stream::codec_name), json::field("width", &Stream::width),
                              json::field("height", &Stream::height), json::field("channels", &Stream::channels),
                              json::field("color_transfer", &Stream::color_transfer),
                              json::defaulted("side_data_list", &Stream::side_data_list))
      .objects_only();
}

// Reads ffprobe's whole standard output. The error carries the JSON reader's
// message (which record, where); callers treat any error as a probe without
// data and keep the message to themselves.
Result<Output> read_probe_document(std::string_view text);

// The two steps of the document: the value of `streams` (an array of Stream
// objects; null refused) and of `format` (a Format object or null). Each
// reads one value at the reader's position and returns false after the
// reader has stored its error.
bool read_probe_streams(json::Reader& reader, std::vector<Stream>& out);
bool read_probe_format(json::Reader& reader, std::optional<Format>& out);

}  // namespace quillmar::parse
