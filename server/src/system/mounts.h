// The mount table, as the folder picker reads it.
//
// The table is /proc/self/mountinfo under the host root (system/host.h), so
// tests can hand in a table of their own; mount points are then read as
// paths under that same root. Read afresh on every call; blocking; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::system {

struct Mount {
  std::string mount_point;  // as the table writes it, escapes undone
  std::string fs_type;      // possibly empty
  bool operator==(const Mount&) const = default;
};

// One mountinfo line: the fifth space-separated field before " - " is the
// mount point (\NNN octal escapes undone, then read lossily as UTF-8), the
// first field after it the file-system type. Nothing for a line of another shape.
std::optional<Mount> parse_mountinfo_line(std::string_view line);

// Every mount of the table, in its order; empty when the table can't be
// read or isn't UTF-8 as a whole.
std::vector<Mount> read_mounts();

// The mounts of a table's text, in its order.
std::vector<Mount> parse_mountinfo(std::string_view text);

// Folders never to open: the idle automount points. Members are compared as
// paths, component by component.
class SkipSet {
 public:
  void add(std::string_view path);
  bool contains(std::string_view path) const;
  bool empty() const { return members_.empty(); }

 private:
  std::set<std::string> members_;  // normal forms
};

// The mount points of type "autofs" over which nothing else is mounted,
// taken from `mounts`, as paths on disk (under the host root).
SkipSet automount_skip_set(const std::vector<Mount>& mounts);

// The same from the mount table read now.
SkipSet automount_skip_set();

// A mount point of the table as a path on disk (under the host root).
std::string mount_path_on_disk(std::string_view mount_point);

}  // namespace quillmar::system
