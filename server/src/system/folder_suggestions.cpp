/*
 * Builds suggestions in stages: mounts are filtered to plausible starting points, folders below
 * them are gathered as candidate paths, candidates are canonicalised and de-duplicated, and
 * parents made redundant by a better match are dropped before sorting and capping. A container
 * offers its mounts whatever their names, while other installs search mounts and the usual roots
 * mainly by folder name. One skip set and one deadline serve the whole run, so a slow early mount
 * leaves less time for later ones. The order of candidates carries no weight, because the final
 * sort decides.
 */
#include "system/folder_suggestions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/path.h"
#include "core/text.h"
#include "system/folder_listing.h"
#include "system/folder_readability.h"
#include "system/host.h"

namespace quillmar::system {

namespace {

constexpr std::array<std::string_view, 28> SKIPPED_FS_TYPES = {
    "proc",        "sysfs",           "tmpfs",       "devtmpfs",     "devpts",   "cgroup", "cgroup2",    "mqueue",
    "securityfs",  "debugfs",         "tracefs",     "fusectl",      "configfs", "pstore", "bpf",        "autofs",
    "binfmt_misc", "hugetlbfs",       "nsfs",        "efivarfs",     "squashfs", "ramfs",  "rpc_pipefs", "nfsd",
    "overlay",     "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse"};

// An entry covers itself and everything below it. /var itself isn't listed, so a mount at
// /var/media is kept.
constexpr std::array<std::string_view, 15> SYSTEM_ROOTS = {"/proc",      "/sys",      "/dev", "/boot",    "/etc",
                                                           "/usr",       "/snap",     "/tmp", "/var/lib", "/var/log",
                                                           "/var/cache", "/var/snap", "/opt", "/root",    "/run"};

// Mounts of these types are searched one level deep instead of two or three, as a directory read
// there may cost a network round trip.
constexpr std::array<std::string_view, 11> NETWORK_FS_TYPES = {
    "9p", "nfs", "nfs4", "cifs", "smb3", "smbfs", "davfs", "afpfs", "fuse.s3fs", "fuse.sshfs", "fuse.rclone"};

constexpr std::array<std::string_view, 7> SEARCH_ROOTS = {"/media", "/mnt",     "/srv", "/run/media",
                                                          "/data",  "/storage", "/nas"};

// Compared in exact letter case, so "Library" is passed over but "library" is searched.
constexpr std::array<std::string_view, 8> NEVER_SEARCHED = {"sys",     "dev",     "snap",       "proc",
                                                            "AppData", "Library", "lost+found", "node_modules"};

constexpr std::array<std::string_view, 7> MEDIA_FOLDER_NAMES = {"plex",   "emby",     "media",   "video",
                                                                "videos", "jellyfin", "quillmar"};

// Entries here and in `SHOW_KEYS` must be written as `guess_library_kind` builds its key, in lower
// case with no spaces or signs. "4K Movies" is looked up as "4kmovies"; an entry "4k movies" would
// never match.
constexpr std::array<std::string_view, 8> MOVIE_KEYS = {"film",   "films",    "movie",     "movies",
                                                        "cinema", "4kmovies", "moviesuhd", "documentaries"};
constexpr std::array<std::string_view, 8> SHOW_KEYS = {"tv",     "4ktv",    "shows",    "anime",
                                                       "series", "tvshows", "tvseries", "television"};

template <size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

bool alphabetic_or_numeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A mount the search starts from.
struct KeptMount {
  std::string point;    // as the table writes it
  std::string on_disk;  // under the host root
  bool network = false;
};

bool under_system_root(std::string_view point) {
  // Must come before the loop, where "/run" would otherwise reject removable media mounted below
  // /run/media.
  if (point.starts_with("/run/media/")) return false;
  for (std::string_view root : SYSTEM_ROOTS) {
    if (point == root) return true;
    // Requiring a slash right after the root keeps "/development" from counting as below "/dev".
    if (point.size() > root.size() && point.starts_with(root) && point[root.size()] == '/') return true;
  }
  return false;
}

std::vector<KeptMount> kept_mounts(const std::vector<Mount>& mounts, const SkipSet& skip) {
  std::vector<KeptMount> kept;
  for (const Mount& m : mounts) {
    if (among(SKIPPED_FS_TYPES, m.fs_type)) continue;
    // The root file system would turn the whole machine into a starting point.
    if (m.mount_point == "/") continue;
    if (under_system_root(m.mount_point)) continue;
    KeptMount k{m.mount_point, mount_path_on_disk(m.mount_point), among(NETWORK_FS_TYPES, m.fs_type)};
    // The skip set is asked with the path under the host root, the form in which folders are
    // opened later.
    if (skip.contains(k.on_disk)) continue;
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace

std::optional<std::string> guess_library_kind(std::string_view name) {
  const std::string lower = text::to_lower(text::to_utf8_lossy(name));
  std::string key;
  const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
  const auto n = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c = 0;
    // The macro moves `i` past one code point and gives a negative value for a malformed sequence.
    // The bytes from `start` to `i` are then exactly that character, copied unchanged when it is
    // kept.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && alphabetic_or_numeric(c))
      key.append(lower, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  if (among(MOVIE_KEYS, key)) return "movies";
  if (among(SHOW_KEYS, key)) return "shows";
  return std::nullopt;
}

bool is_media_folder_name(std::string_view name) {
  if (guess_library_kind(name)) return true;
  return among(MEDIA_FOLDER_NAMES, text::to_lower(text::to_utf8_lossy(name)));
}

std::vector<std::string> list_subfolders(std::string_view folder, const SkipSet& skip) {
  std::vector<std::string> out;
  if (folder.find('\0') != std::string_view::npos) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(std::string(folder).c_str()), &::closedir);
  if (!dir) return out;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string joined = path::join(folder, name);
    // Has to precede `is_folder`, which answers true for skip-set members; without it they would
    // be returned and then listed by the search.
    if (skip.contains(joined)) continue;
    if (!is_folder(fd, folder, *entry, skip)) continue;
    if (name.front() == '.') continue;  // U+FFFD never begins with "."
    out.push_back(std::move(joined));
  }
  return out;
}

void search_media_folders(std::string_view folder, int depth, std::chrono::steady_clock::time_point deadline,
                          const SkipSet& skip, std::vector<std::string>& candidates) {
  if (depth <= 0) return;
  // Tested on entry to each folder, so a listing already running isn't interrupted, and candidates
  // found before the deadline stay.
  if (std::chrono::steady_clock::now() > deadline) return;
  for (const std::string& sub : list_subfolders(folder, skip)) {
    const std::string name = text::to_utf8_lossy(path::last_name(sub));
    const bool media = is_media_folder_name(name);
    if (media) candidates.push_back(sub);
    // A folder named for a kind is taken as the library itself, so its sub-folders, likely single
    // films or series, aren't searched.
    if (guess_library_kind(name)) continue;
    if (among(NEVER_SEARCHED, name)) continue;
    // At depth 1 an ordinary folder passes on 0 and the search ends, while a media-named one
    // passes on max(1, 2) - 1 = 1, so its children are still examined. At depth 3 both pass on 2.
    search_media_folders(sub, media ? std::max(depth, 2) - 1 : depth - 1, deadline, skip, candidates);
  }
}

std::optional<FolderSuggestion> add_suggestion(std::string_view candidate, std::string_view data_ref,
                                               std::set<std::string>& taken) {
  auto canonical = canonical_path(candidate);
  if (!canonical) return std::nullopt;
  const std::string& p = *canonical;
  if (!is_directory(p)) return std::nullopt;
  // Works in both directions: with data in /srv/app/data, both /srv/app and /srv/app/data/cache
  // are refused.
  if (path::at_or_below(p, data_ref) || path::at_or_below(data_ref, p)) return std::nullopt;
  // Insertion fails when an earlier candidate resolved to the same folder, for instance through a
  // link, so each real folder is suggested once.
  if (!taken.insert(p).second) return std::nullopt;
  const std::string_view last = path::last_name(p);
  if (last.empty()) return std::nullopt;
  FolderSuggestion s;
  s.name = text::to_utf8_lossy(last);
  // The name is that of the resolved folder: a link "films" to /srv/disk1 is judged as "disk1" and
  // gets no kind.
  s.kind = guess_library_kind(s.name);
  s.readable = open_folder_error(p) == 0;
  if (!text::is_valid_utf8(p)) return std::nullopt;
  s.path = p;
  return s;
}

// An unreadable folder with a kind still ranks above a readable one without. The closing path
// comparison leaves no ties between different paths.
bool suggestion_order(const FolderSuggestion& a, const FolderSuggestion& b) {
  if (a.kind.has_value() != b.kind.has_value()) return a.kind.has_value();
  if (a.readable != b.readable) return a.readable;
  if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
  return a.path < b.path;
}

std::vector<FolderSuggestion> collect_folder_suggestions(std::string_view data_dir, bool docker,
                                                         std::chrono::milliseconds budget) {
  return collect_folder_suggestions(data_dir, docker, read_mounts(), budget);
}

std::vector<FolderSuggestion> collect_folder_suggestions(std::string_view data_dir, bool docker,
                                                         const std::vector<Mount>& mounts,
                                                         std::chrono::milliseconds budget) {
  auto canonical_data = canonical_path(data_dir);
  // If the data directory can't be resolved, its path as given still serves for the comparison.
  const std::string data_ref = canonical_data ? *canonical_data : std::string(data_dir);

  const SkipSet skip = automount_skip_set(mounts);
  const std::vector<KeptMount> kept = kept_mounts(mounts, skip);
  const auto deadline = std::chrono::steady_clock::now() + budget;

  std::vector<std::string> candidates;
  if (docker) {
    // What was mounted into the container was chosen by the owner, so mounts become candidates
    // without a name test.
    for (const KeptMount& m : kept) candidates.push_back(m.on_disk);
    for (std::string& sub : list_subfolders(host_path("/media"), skip)) candidates.push_back(std::move(sub));
    for (const KeptMount& m : kept) search_media_folders(m.on_disk, m.network ? 1 : 2, deadline, skip, candidates);
  } else {
    for (const KeptMount& m : kept) {
      // The mount point as the table writes it is compared, because `SEARCH_ROOTS` holds paths
      // without the host root.
      const bool in_search_root = std::any_of(SEARCH_ROOTS.begin(), SEARCH_ROOTS.end(),
                                              [&](std::string_view root) { return path::at_or_below(m.point, root); });
      if (!in_search_root) continue;
      const size_t before = candidates.size();
      search_media_folders(m.on_disk, m.network ? 1 : 3, deadline, skip, candidates);
      // A mount where the search found nothing is offered itself, so /mnt/disk1 holding only
      // "backup" still appears.
      if (candidates.size() == before) candidates.push_back(m.on_disk);
    }
    for (std::string_view root : SEARCH_ROOTS) {
      for (const std::string& sub : list_subfolders(host_path(root), skip)) {
        // Folders inside a mount were covered by the loop above. A folder that contains a mount
        // point is passed over as well, along with its other sub-folders.
        const bool near_mount = std::any_of(kept.begin(), kept.end(), [&](const KeptMount& m) {
          return path::at_or_below(sub, m.on_disk) || path::at_or_below(m.on_disk, sub);
        });
        if (near_mount) continue;
        if (is_media_folder_name(text::to_utf8_lossy(path::last_name(sub)))) candidates.push_back(sub);
        search_media_folders(sub, 2, deadline, skip, candidates);
      }
    }
    for (const std::string& home : list_subfolders(host_path("/home"), skip)) {
      // The home folder itself isn't a candidate; only media-named folders found below it are.
      search_media_folders(home, 2, deadline, skip, candidates);
    }
  }

  std::set<std::string> taken;
  std::vector<FolderSuggestion> suggestions;
  for (const std::string& c : candidates) {
    if (auto s = add_suggestion(c, data_ref, taken)) suggestions.push_back(std::move(*s));
  }

  std::vector<FolderSuggestion> kept_suggestions;
  for (const FolderSuggestion& s : suggestions) {
    // With /srv/media and /srv/media/films both suggested, the first has no kind and covers one
    // that has, so only films stays. A folder with a kind is never dropped here, even when it
    // contains another.
    const bool covers_a_kind = !s.kind && std::any_of(suggestions.begin(), suggestions.end(), [&](const auto& o) {
      return o.kind && path::at_or_below(o.path, s.path);
    });
    if (!covers_a_kind) kept_suggestions.push_back(s);
  }
  std::stable_sort(kept_suggestions.begin(), kept_suggestions.end(), suggestion_order);
  if (kept_suggestions.size() > SUGGESTIONS_CAP) kept_suggestions.resize(SUGGESTIONS_CAP);
  return kept_suggestions;
}

}  // namespace quillmar::system
