// The folder browser's file-system side: the folders directly inside one
// folder, each with whether the server can open it.
//
// Blocking (directory listings, one open per sub-folder): run on the
// blocking pool. Idle automount points (mounts.h) are never opened,
// inspected or listed through. Any thread.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "system/mounts.h"

namespace quillmar::system {

// One listed sub-folder.
struct FolderEntry {
  std::string name;  // valid UTF-8, never starting with "."
  std::string path;  // the listed folder joined with `name`; a link keeps its own path
  bool readable = false;
  bool operator==(const FolderEntry&) const = default;
};

inline auto json_record(json::Tag<FolderEntry>) {
  return json::record<FolderEntry>("FolderEntry", json::field("name", &FolderEntry::name),
                                   json::field("path", &FolderEntry::path),
                                   json::field("readable", &FolderEntry::readable));
}

// At most this many sub-folders are answered, the first in name order.
inline constexpr size_t FOLDER_LISTING_CAP = 500;

// Whether the entry `name` of the open directory `parent` (whose path is
// `parent_path`) is a folder: a member of the skip set is, untouched;
// otherwise a directory, or a symbolic link whose target is a directory.
bool is_folder(int parent_fd, std::string_view parent_path, const dirent& entry, const SkipSet& skip);

// The visible sub-folders of the canonical folder `folder`, sorted and
// capped, or the error number of opening it.
Result<std::vector<FolderEntry>> list_folder(std::string_view folder);

// Stable sort by the Unicode lower case of the names (full mapping),
// compared byte by byte.
void sort_folder_entries(std::vector<FolderEntry>& entries);

// The canonical absolute form of `p` (links, "." and ".." resolved; a
// relative path taken from the working directory), or the error number.
Result<std::string> canonical_path(std::string_view p, int* errnum = nullptr);

// Whether `p` is a directory, links followed.
bool is_directory(std::string_view p);

}  // namespace quillmar::system
