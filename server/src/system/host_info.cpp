/*
 * Gathers facts about the machine from small system text files, the environment and the file
 * system, and writes them as JSON. collect_host_info reads the texts and hands them to parsers
 * that work on text alone, so those can be run without the machine's own files. A source that
 * fails becomes an empty optional or a plain default on the way, and the writers turn the empty
 * optionals into null. No state is kept between calls.
 */
#include "system/host_info.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/env.h"
#include "core/number.h"
#include "core/runtime.h"
#include "core/text.h"
#include "system/host.h"

namespace quillmar::system {

namespace {

// The lines of `text` split at "\n", each without a "\r" before its end.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // Without a newline, substr takes the whole rest, so an unterminated last line is still visited
  // and then ends the loop. "a\n" gives the one line "a", with no empty line after it.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The callback answers false to stop, which is how the callers below keep the first matching
    // line.
    if (!fn(line)) return;
  }
}

// A decimal floating-point number as the kernel and people write it: an
// optional sign, digits with an optional fraction and exponent, or "inf",
// "infinity" and "nan" in any letter case. Nothing else, no blanks.
std::optional<double> parse_f64(std::string_view s) {
  // std::from_chars accepts a minus but no plus, so the plus is taken off here. The second check
  // keeps "+-1" from then being read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A magnitude beyond the range reads as infinity, one below it as zero.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    // On a range error from_chars leaves `value` unset, so the result is chosen from the text: a
    // minus after the exponent letter means too small. "1e-999" gives 0 and "-1e999" gives minus
    // infinity.
    bool negative = s.front() == '-';
    size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && s.find('-', e) != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The whole piece has to be used up: "1.5x" parses as 1.5 but stops at the x, and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

uint64_t saturating_kib(uint64_t kib) {
  uint64_t bytes = 0;
  // From 2^54 KiB on the product no longer fits 64 bits; the maximum is given instead of a small
  // wrapped number.
  if (__builtin_mul_overflow(kib, uint64_t{1024}, &bytes)) return std::numeric_limits<uint64_t>::max();
  return bytes;
}

std::optional<std::string> host_name() {
  // A HOSTNAME that is found settles the answer: when trimming leaves nothing of it, there is no
  // name, and /etc/hostname is not tried.
  if (auto named = env::get("HOSTNAME")) {
    std::string trimmed(text::trim(*named));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  auto file = read_host_text("/etc/hostname");
  if (!file) return std::nullopt;
  std::string trimmed(text::trim(*file));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `name` with its extension replaced by `extension` ("ffmpeg" -> "ffmpeg.exe",
// "a.b" -> "a.exe"); a leading dot does not start an extension.
std::string with_extension(std::string_view name, std::string_view extension) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + "." + std::string(extension);
  return std::string(name.substr(0, dot + 1)) + std::string(extension);
}

std::string joined(std::string_view folder, std::string_view name) {
  // The bare name is resolved against the working folder; putting a "/" before it would look in
  // the root folder instead.
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '/') path += '/';
  return path + std::string(name);
}

// The entry's name is enough, the device itself is not opened. A missing or unreadable folder
// counts as no render node.
bool has_render_node() {
  DIR* dir = ::opendir(host_path("/dev/dri").c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with("renderD")) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  std::optional<std::string_view> rest;
  // `rest` is a view into `meminfo`, so no text is copied. For "MemTotal:  16384 kB" it starts
  // after the colon, its first piece is "16384", and the result is 16384 * 1024 = 16777216 bytes.
  for_each_line(meminfo, [&](std::string_view line) {
    if (!line.starts_with(key)) return true;
    rest = line.substr(key.size());
    return false;
  });
  if (!rest) return std::nullopt;
  auto pieces = text::split_white_space(*rest);
  if (pieces.empty()) return std::nullopt;
  auto kib = number::parse_u64(pieces.front());
  if (!kib) return std::nullopt;
  return saturating_kib(*kib);
}

std::optional<std::array<double, 3>> load_from_loadavg(std::string_view loadavg) {
  auto pieces = text::split_white_space(loadavg);
  // Pieces after the third are ignored. One bad number drops all three, so a caller never sees a
  // partly filled array.
  if (pieces.size() < 3) return std::nullopt;
  std::array<double, 3> load{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = parse_f64(pieces[i]);
    if (!v) return std::nullopt;
    load[i] = *v;
  }
  return load;
}

std::string os_from_release(const std::optional<std::string>& os_release) {
  if (!os_release) return "linux";
  std::optional<std::string_view> value;
  for_each_line(*os_release, [&](std::string_view line) {
    constexpr std::string_view KEY = "PRETTY_NAME=";
    if (!line.starts_with(KEY)) return true;
    value = line.substr(KEY.size());
    return false;
  });
  // Only a missing line falls back to "linux"; a line with nothing but quotes after the equals
  // sign gives an empty name.
  if (!value) return "linux";
  std::string_view v = *value;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

bool is_on_search_path(const char* path_variable, std::string_view name) {
  if (path_variable == nullptr) return false;
  std::string_view rest(path_variable);
  const std::string exe_name = with_extension(name, "exe");
  while (true) {
    // The piece is tested before the end is checked, so the last folder, or the empty piece after
    // a trailing colon, is searched too. "/a::/b" gives "/a", the working folder and "/b".
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (is_regular_file(joined(folder, name)) || is_regular_file(joined(folder, exe_name))) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool is_on_path(std::string_view name) { return is_on_search_path(std::getenv("PATH"), name); }

HostInfo collect_host_info() {
  HostInfo host;
  // Read once for both memory values, so they come from the same snapshot. An unreadable file
  // becomes empty text, in which neither key is found.
  const std::string meminfo = read_host_text("/proc/meminfo").value_or("");
  if (auto loadavg = read_host_text("/proc/loadavg")) host.load = load_from_loadavg(*loadavg);
  host.os = os_from_release(read_host_text("/etc/os-release"));
  host.hostname = host_name();
  // The outer max also turns a reported count of 0 into 1.
  host.cpus = std::max<uint64_t>(1, runtime::available_cpus(host_root()).value_or(1));
  host.memory_total_bytes = meminfo_value(meminfo, "MemTotal:");
  host.memory_available_bytes = meminfo_value(meminfo, "MemAvailable:");
  host.ffmpeg = is_on_path("ffprobe") && is_on_path("ffmpeg");
  host.gpu = has_render_node();
  host.arch = "x86_64";
  return host;
}

void write_load(json::Value& object, const std::optional<std::array<double, 3>>& load) {
  json::Value value = nullptr;
  if (load) {
    value = json::Value::array();
    for (double v : *load) {
      // JSON has no infinity or NaN, yet parse_f64 accepts both. A null keeps the place, so the
      // other averages stay at their own index.
      if (std::isfinite(v)) {
        value.push_back(v);
      } else {
        value.push_back(nullptr);
      }
    }
  }
  object["load"] = std::move(value);
}

void write_host_info(json::Value& object, const HostInfo& host) {
  json::Value h = json::Value::object();
  // Facts that are not known are written as null rather than left out, so the object has the same
  // members every time.
  h["hostname"] = host.hostname ? json::Value(*host.hostname) : json::Value(nullptr);
  h["os"] = host.os;
  h["arch"] = host.arch;
  h["cpus"] = host.cpus;
  write_load(h, host.load);
  h["memory_total_bytes"] = host.memory_total_bytes ? json::Value(*host.memory_total_bytes) : json::Value(nullptr);
  h["memory_available_bytes"] =
      host.memory_available_bytes ? json::Value(*host.memory_available_bytes) : json::Value(nullptr);
  h["ffmpeg"] = host.ffmpeg;
  h["gpu"] = host.gpu;
  object["host"] = std::move(h);
}

}  // namespace quillmar::system
