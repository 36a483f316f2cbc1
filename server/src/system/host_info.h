// Facts about the host computer for the server's status view: its name, the
// operating system, the processors the server may use, the load, the
// memory, whether the ffmpeg tools are installed and whether a GPU render
// node is present.
//
// Host files (/etc/hostname, /etc/os-release, /proc/loadavg, /proc/meminfo,
// the cgroup files and /dev/dri) are read under the host root of host.h;
// `HOSTNAME` and `PATH` are read from the environment on every call. Every
// call gathers afresh and may block on slow file systems (a network mount on
// the search path): run it on the blocking pool. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace quillmar::system {

struct HostInfo {
  std::optional<std::string> hostname;
  std::string os;
  std::string arch;
  uint64_t cpus = 1;
  std::optional<std::array<double, 3>> load;  // 1, 5 and 15 minutes
  std::optional<uint64_t> memory_total_bytes;
  std::optional<uint64_t> memory_available_bytes;
  bool ffmpeg = false;  // both ffprobe and ffmpeg are on the search path
  bool gpu = false;     // /dev/dri holds a render node
};

// Gathers every fact; never fails: a source that can't be read gives its
// fallback (null, "linux", 1 or false).
HostInfo collect_host_info();

// The value of the first line of /proc/meminfo's text that begins with `key`
// ("MemTotal:"), in bytes: its first white-space-separated piece read as kB.
// Nothing without such a line or when that piece isn't an unsigned number.
std::optional<uint64_t> meminfo_value(std::string_view meminfo, std::string_view key);

// The three load averages of /proc/loadavg's text; nothing unless its first
// three pieces all read as numbers.
std::optional<std::array<double, 3>> load_from_loadavg(std::string_view loadavg);

// PRETTY_NAME of /etc/os-release's text without its surrounding double
// quotes; "linux" when the file couldn't be read or has no such line.
std::string os_from_release(const std::optional<std::string>& os_release);

// Whether `name` (or `name` with the extension "exe") is a regular file in
// one of the folders of `path_variable` (split at ":"; an empty piece is the
// working folder). False without a search path.
bool is_on_search_path(const char* path_variable, std::string_view name);

// is_on_search_path with the environment's PATH.
bool is_on_path(std::string_view name);

// Writes member "host" as the object of `host`, members in declaration order.
void write_host_info(json::Value& object, const HostInfo& host);

// Writes member "load": null, or three numbers (a non-finite one as null).
void write_load(json::Value& object, const std::optional<std::array<double, 3>>& load);

}  // namespace quillmar::system
