// Folders on this machine that look like media libraries, for the owner's
// page that adds libraries.
//
// Found from the mount table (mounts.h) and a few well-known places
// (/media, /mnt, /srv, /run/media, /data, /storage, /nas and the home
// folders), searched a few levels deep within a time budget. Mount points
// and search roots are read under the host root (host.h). Everything fails
// softly: what can't be read is passed over.
//
// Blocking: run `collect_folder_suggestions` on the blocking pool. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/mounts.h"

namespace quillmar::system {

struct FolderSuggestion {
  std::string path;                 // canonical
  std::string name;                 // last component of `path`
  std::optional<std::string> kind;  // "movies" or "shows"
  bool readable = false;
  bool operator==(const FolderSuggestion&) const = default;
};

// At most this many suggestions are answered.
inline constexpr size_t SUGGESTIONS_CAP = 24;

// How long the recursive search may go on.
inline constexpr std::chrono::milliseconds SEARCH_BUDGET{2000};

// "movies" or "shows" for a folder name read by its key: lower-cased, with
// everything that is neither alphabetic nor numeric removed ("TV Shows" is
// "tvshows"); nothing for any other name.
std::optional<std::string> guess_library_kind(std::string_view name);

// A name with a kind, or one of the usual names of a folder holding media
// ("media", "plex", "videos", ...), in any letter case.
bool is_media_folder_name(std::string_view name);

// The paths of the visible sub-folders of `folder` in directory order: no
// skip-set members, no non-folders, no names starting with "."; empty when
// the folder can't be listed.
std::vector<std::string> list_subfolders(std::string_view folder, const SkipSet& skip);

// Appends to `candidates` the media-named folders found below `folder`,
// going `depth` levels down (media-named folders let it go at least one
// more); stops listing once `deadline` has passed.
void search_media_folders(std::string_view folder, int depth, std::chrono::steady_clock::time_point deadline,
                          const SkipSet& skip, std::vector<std::string>& candidates);

// The suggestion for one candidate, or nothing: unresolvable, not a folder,
// at or above the data directory `data_ref`, already taken (the canonical
// path is then added to `taken`), "/" or not UTF-8.
std::optional<FolderSuggestion> add_suggestion(std::string_view candidate, std::string_view data_ref,
                                               std::set<std::string>& taken);

// Kind first, then readable, then the shorter path, then byte order.
bool suggestion_order(const FolderSuggestion& a, const FolderSuggestion& b);

// The ordered, capped suggestions. `data_dir` is the server's data
// directory, never suggested nor any folder above it; `docker` tells a
// container install, where the mounted folders are what matters. `budget`
// bounds the recursive search.
std::vector<FolderSuggestion> collect_folder_suggestions(std::string_view data_dir, bool docker,
                                                         std::chrono::milliseconds budget = SEARCH_BUDGET);

// The same from an already read mount table.
std::vector<FolderSuggestion> collect_folder_suggestions(std::string_view data_dir, bool docker,
                                                         const std::vector<Mount>& mounts,
                                                         std::chrono::milliseconds budget);

}  // namespace quillmar::system
