/*
 * Gets the probe columns of one media file by running ffprobe and reading the JSON it prints.
 * probe_media builds the command line, runs it under the time and output limits, parses the output
 * and hands the document to probe_columns, which picks the streams and fills the fields with the
 * help of the label and duration functions. A failure before that last step gives nothing at all,
 * while a missing stream or format only leaves its own columns empty. The time limit is the only
 * state kept between calls.
 */
#include "scan/probe.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "scan/child.h"

namespace quillmar::scan {

namespace {

bool has_dolby_vision(const parse::Stream& video) {
  // Only the presence of the key counts, not its value; entries that aren't objects are passed
  // over.
  for (const json::Value& entry : video.side_data_list) {
    if (entry.is_object() && entry.contains("dv_profile")) return true;
  }
  return false;
}

std::optional<std::string> hdr_label(const parse::Stream& video) {
  // Comes first because a Dolby Vision stream can also carry the smpte2084 transfer, which would
  // otherwise label it HDR10.
  if (has_dolby_vision(video)) return "Dolby Vision";
  if (video.color_transfer == "arib-std-b67") return "HLG";
  if (video.color_transfer == "smpte2084") return "HDR10";
  return std::nullopt;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::optional<std::string> container_label(const parse::Output& doc, std::string_view file_path) {
  if (!doc.format || !doc.format->format_name) return std::nullopt;
  const std::string& name = *doc.format->format_name;
  // ffprobe names both kinds "matroska,webm", so only the extension tells them apart; such lists
  // of names are also why the tests below search within the name rather than compare it.
  if (file_extension(file_path) == "webm") return "webm";
  if (contains(name, "matroska")) return "mkv";
  if (contains(name, "mp4") || contains(name, "mov")) return "mp4";
  if (contains(name, "mpegts")) return "ts";
  if (contains(name, "avi")) return "avi";
  return "other";
}

}  // namespace

std::optional<std::string> file_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last component alone, so /m.d/film has no extension, while /m/a.b.MKV gives
  // "mkv".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

std::optional<double> parse_duration(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // The words from_chars would also take in longer forms ("nan(1)") are matched whole.
  const char first = body.front();
  // The sign is already gone, so a second one ("--5") ends up here and matches no word.
  if (!(first >= '0' && first <= '9') && first != '.') {
    double v = 0;
    if (text::ascii_iequals(body, "inf") || text::ascii_iequals(body, "infinity")) {
      v = HUGE_VAL;
    } else if (text::ascii_iequals(body, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -v : v;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be used up: "12.5s" stops at the "s" and gives nothing.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: what strtod rounds it to (infinity or 0).
    std::string copy(body);
    // from_chars leaves v untouched here, so "1e999" would read as 0; the copy gives strtod the
    // terminating null a view may lack.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

ProbeColumns probe_columns(const parse::Output& doc, std::string_view file_path) {
  ProbeColumns columns;
  const parse::Stream* video = nullptr;
  const parse::Stream* audio = nullptr;
  for (const parse::Stream& stream : doc.streams) {
    // The first stream of a type wins; a second audio track changes nothing.
    if (!video && stream.codec_type == "video") video = &stream;
    if (!audio && stream.codec_type == "audio") audio = &stream;
  }
  if (video) {
    columns.video_codec = video->codec_name;
    columns.width = video->width;
    columns.height = video->height;
    columns.hdr = hdr_label(*video);
  }
  if (audio) {
    columns.audio_codec = audio->codec_name;
    columns.audio_channels = audio->channels;
  }
  if (doc.format && doc.format->duration) columns.duration_secs = parse_duration(*doc.format->duration);
  columns.container = container_label(doc, file_path);
  return columns;
}

std::chrono::milliseconds probe_time_limit() {
  static const std::chrono::milliseconds limit = [] {
    std::chrono::milliseconds fallback = PROBE_TIME_LIMIT;
    const char* text = std::getenv("QUILLMAR_PROBE_TIME_LIMIT_SECS");
    if (text == nullptr) return fallback;
    std::string_view t(text);
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    // Keeps 1 to 86400 seconds: "90" gives 90000 ms, while "0", "1.5" and "90s" fall back to 120
    // s.
    if (ec != std::errc() || end != t.data() + t.size() || secs <= 0 || secs > 86400) return fallback;
    return std::chrono::milliseconds(secs * 1000);
  }();
  return limit;
}

std::vector<std::string> probe_arguments(const std::string& path) {
  // A relative path (a library root given relative in the environment) that
  // begins with "-" would read as an option, and one like "pipe:0" as a
  // protocol; "./" keeps it a file name.
  const std::string input = !path.empty() && path.front() != '/' ? "./" + path : path;
  return {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", input};
}

std::optional<ProbeColumns> probe_media(const std::string& path) {
  const std::vector<std::string> argv = probe_arguments(path);
  Result<ChildExit> ran = run_child(argv, probe_time_limit(), PROBE_OUTPUT_LIMIT);
  if (!ran) return std::nullopt;
  // Only logs; whether the run counts as failed is decided by `succeeded` below.
  if (ran->output_cut_off) {
    log::warn(log::MAIN, "probe of " + text::to_utf8_lossy(path) + " stopped: ffprobe printed more than " +
                             std::to_string(PROBE_OUTPUT_LIMIT) + " bytes");
  }
  if (!ran->succeeded) return std::nullopt;
  Result<parse::Output> doc = parse::read_probe_document(ran->stdout_text);
  if (!doc) return std::nullopt;
  return probe_columns(*doc, path);
}

}  // namespace quillmar::scan
