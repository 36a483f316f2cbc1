/*
 * Lists the sub-folders of one folder by reading its directory stream, testing each entry with
 * `is_folder`, probing whether it opens, then sorting and capping. The skip set of automount
 * points is built first and its members are accepted by path alone, since inspecting or opening
 * one could trigger the mount. The entry tests work relative to the stream's descriptor, so the
 * stream has to stay open during the loop.
 */
#include "system/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/path.h"
#include "core/text.h"
#include "system/folder_readability.h"

namespace quillmar::system {

namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::string> canonical_path(std::string_view p, int* errnum) {
  if (errnum) *errnum = 0;
  // As a C string the path would end at the zero byte, and a different, shorter path would be
  // resolved.
  if (p.find('\0') != std::string_view::npos) {
    if (errnum) *errnum = EINVAL;
    return Error::os(EINVAL);
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(p).c_str(), nullptr), &std::free);
  if (!resolved) {
    const int e = errno;
    if (errnum) *errnum = e;
    return Error::os(e);
  }
  return std::string(resolved.get());
}

bool is_directory(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return false;
  struct stat st;
  return ::stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_folder(int parent_fd, std::string_view parent_path, const dirent& entry, const SkipSet& skip) {
  if (skip.contains(path::join(parent_path, entry.d_name))) return true;
  unsigned char type = entry.d_type;
  // Some file systems don't report a type, so the entry itself is inspected here without following
  // a link.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(parent_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) type = DT_LNK;
    else if (S_ISDIR(st.st_mode)) type = DT_DIR;
    else type = DT_REG;
  }
  if (type != DT_LNK) return type == DT_DIR;
  struct stat target;
  // Flags of 0 follow the link, so a dangling one fails here and is no folder.
  return ::fstatat(parent_fd, entry.d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

void sort_folder_entries(std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(entries.size());
  // The lower-case key is computed before the pair takes over the entry, so `e.name` is still
  // intact when read.
  for (auto& e : entries) keyed.emplace_back(text::to_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.second));
}

Result<std::vector<FolderEntry>> list_folder(std::string_view folder) {
  const SkipSet skip = automount_skip_set();
  if (folder.find('\0') != std::string_view::npos) return Error::os(EINVAL);
  std::unique_ptr<DIR, DirClose> dir(::opendir(std::string(folder).c_str()));
  if (!dir) return Error::os(errno);
  const int fd = ::dirfd(dir.get());
  std::vector<FolderEntry> entries;
  // A read error part way ends the listing with what was read so far.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_folder(fd, folder, *entry, skip)) continue;
    const std::string joined = path::join(folder, name);
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(joined)) continue;
    const bool readable = skip.contains(joined) || open_folder_error(joined) == 0;
    if (name.front() == '.') continue;
    entries.push_back(FolderEntry{std::string(name), joined, readable});
  }
  sort_folder_entries(entries);
  // Cutting after the sort keeps the first 500 by name, not the first 500 the directory happened
  // to return.
  if (entries.size() > FOLDER_LISTING_CAP) entries.resize(FOLDER_LISTING_CAP);
  return entries;
}

}  // namespace quillmar::system
