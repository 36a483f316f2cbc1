// The server's own files: whether a path or an open file lies in the data
// directory.
//
// The library walk and the stream route follow links out of the library
// folders, so a link planted there could otherwise hand out the database
// (server secret, ticket key) or anything else the server's account can
// read inside its data directory. Worse, opening and closing the database
// file by another path drops the live connection's POSIX locks. So nothing
// here ever opens such a file for reading: paths are resolved with realpath
// and stat, and a file to be read is located with O_PATH (whose close leaves
// the locks alone), checked through that descriptor, and reopened through
// /proc/self/fd once checked.
//
// A file counts as inside when its resolved location is the data directory
// or below it (compared by device and inode along the way up, so a bind
// mount of the folder is caught too), or when it is a hard link to a file
// of the data directory's tree.
//
// Blocking (file system calls); any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace quillmar::system {

// Whether `path`, followed through every link, lies in `data_dir` (empty
// means the working folder). A path that can't be resolved counts as
// inside: the caller can't tell what it would read. Never opens `path`.
bool resolves_into_data_dir(const std::string& data_dir, const std::string& path);

// Opens `path` with `flags` (read access; O_CLOEXEC is added) unless what it
// names is in `data_dir` or isn't a regular file. Returns the descriptor, or
// minus an errno: -ENOENT for a refused file, as for one that is missing;
// the open's own error otherwise.
int open_outside_data_dir(const std::string& data_dir, const std::string& path, int flags);
// The same, with what fstat said of the descriptor in `st` (when it is one).
int open_outside_data_dir(const std::string& data_dir, const std::string& path, int flags, struct stat& st);

}  // namespace quillmar::system
