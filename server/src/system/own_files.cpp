#include "system/own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace quillmar::system {

namespace {

// The data directory's tree is a handful of files; the bounds only keep a
// strange one (a library mounted inside it) from making each check long.
constexpr int TREE_DEPTH = 4;
constexpr int TREE_ENTRIES = 4096;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a file of the tree below the open folder `dir_fd` is `target`.
// Entries are looked at with fstatat and never opened; folders are entered
// through O_DIRECTORY descriptors, which can't be database files.
bool tree_holds(int dir_fd, const struct stat& target, int depth, int& budget) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return false;
  }
  bool found = false;
  while (!found && budget > 0) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    --budget;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (same_file(st, target)) {
      found = true;
    } else if (S_ISDIR(st.st_mode) && depth > 0) {
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) found = tree_holds(sub, target, depth - 1, budget);
    }
  }
  ::closedir(dir);
  return found;
}

// Whether the file `st`, found at the resolved `real_path`, is in the data
// directory.
bool inside(const std::string& data_dir, const std::string& real_path, const struct stat& st) {
  const std::string dir = data_dir.empty() ? "." : data_dir;
  struct stat root {};
  if (::stat(dir.c_str(), &root) != 0) {
    // No data directory to hold anything; the database lives elsewhere then.
    return false;
  }
  if (same_file(st, root)) return true;
  // Up from the file's folder: a folder on the way that is the data
  // directory (under any name) holds it.
  std::string up = real_path;
  while (true) {
    const size_t slash = up.rfind('/');
    if (slash == std::string::npos) break;
    up.resize(slash == 0 ? 1 : slash);
    struct stat folder {};
    if (::stat(up.c_str(), &folder) == 0 && same_file(folder, root)) return true;
    if (up == "/") break;
  }
  // A hard link elsewhere to one of the data directory's files.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int budget = TREE_ENTRIES;
    if (dir_fd >= 0 && tree_holds(dir_fd, st, TREE_DEPTH, budget)) return true;
  }
  return false;
}

std::string proc_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// open(2) with O_CLOEXEC added, tried again when a signal interrupts it.
FileResult<UniqueFd> open_file(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError{errno};
  return UniqueFd(fd);
}

// The file is located with O_PATH, whose close releases no POSIX lock
// whatever it names, and checked through that descriptor; `st` is what fstat
// said of it. A plain open would be one call fewer, but closing it when it
// names the database would drop the live connection's locks.
FileResult<UniqueFd> locate_outside(const std::string& data_dir, const std::string& path, struct stat& st) {
  FileResult<UniqueFd> fd = open_file(path, O_PATH);
  if (!fd) return fd;
  const int located = fd->get();
  if (::fstat(located, &st) != 0) return FileError{errno};
  if (!S_ISREG(st.st_mode)) return FileError{ENOENT};
  char real[PATH_MAX];
  const ssize_t n = ::readlink(proc_link(located).c_str(), real, sizeof real - 1);
  if (n < 0) return FileError{errno};
  real[n] = '\0';
  if (inside(data_dir, real, st)) return FileError{ENOENT};
  return fd;
}

}  // namespace

bool resolves_into_data_dir(const std::string& data_dir, const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return true;
  struct stat st {};
  if (::stat(real, &st) != 0) return true;
  return inside(data_dir, real, st);
}

// Reopened for reading through /proc/self/fd, whose link is the located
// descriptor's own file (proc(5)): the new descriptor reads the very file
// that was checked, and `st` stays what was said of it, whatever has
// happened to the path since.
FileResult<UniqueFd> open_outside_data_dir(const std::string& data_dir, const std::string& path, int flags,
                                           struct stat& st) {
  FileResult<UniqueFd> located = locate_outside(data_dir, path, st);
  if (!located) return located;
  return open_file(proc_link(located->get()), flags);
}

FileResult<UniqueFd> open_outside_data_dir(const std::string& data_dir, const std::string& path, int flags) {
  struct stat st {};
  return open_outside_data_dir(data_dir, path, flags, st);
}

FileResult<struct stat> stat_outside_data_dir(const std::string& data_dir, const std::string& path) {
  struct stat st {};
  FileResult<UniqueFd> located = locate_outside(data_dir, path, st);
  if (!located) return located.error();
  return st;
}

FileResult<UniqueFd> reopen_checked_file(const std::string& path, const struct stat& was, int flags) {
  FileResult<UniqueFd> located = open_file(path, O_PATH);
  if (!located) return located;
  struct stat now {};
  if (::fstat(located->get(), &now) != 0) return FileError{errno};
  if (!same_file_version(was, now)) return FileError{ESTALE};
  return open_file(proc_link(located->get()), flags);
}

bool same_file_version(const struct stat& was, const struct stat& now) {
  return was.st_dev == now.st_dev && was.st_ino == now.st_ino && was.st_size == now.st_size &&
         was.st_mtim.tv_sec == now.st_mtim.tv_sec && was.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

}  // namespace quillmar::system
