// A recursive walk of one folder tree, for the library walk.
//
// Depth first, a folder before its contents, each folder's entries in the
// order the system lists them; no depth limit and no name left out (hidden
// ones included). Symbolic links are followed, the library folder's own
// included: an entry reached through a link has its target's type and keeps
// its own path. A link to a folder on the way from the root down to it (a
// loop) is reported as an error and not followed; two links to the same
// folder elsewhere are both walked. Each folder is read whole and closed
// before its entries are handed out, so at most one folder handle is open
// at any time.
//
// A Walker belongs to one thread; it blocks on the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmar::scan {

enum class EntryType { Folder, File, Other };

struct WalkEntry {
  std::string path;  // the root joined with the names below it; raw bytes
  EntryType type = EntryType::Other;
};

struct WalkError {
  std::string path;  // the folder or entry concerned
  // False for a folder whose entries couldn't be read to the end: the error
  // is counted without naming a path, but the folder's stored items still
  // count as unread.
  bool names_path = true;
  int os_error = 0;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

// One folder's entries as the system lists them; `failed` with the error
// number when reading stopped part way (the entries before it are kept) or
// the folder couldn't be opened (no entries).
struct FolderListing {
  struct Entry {
    std::string name;
    unsigned char d_type = 0;  // DT_* from the listing; DT_UNKNOWN when unsure
  };
  std::vector<Entry> entries;
  bool opened = true;
  int failed = 0;
};

// Reads one folder; the real one uses opendir/readdir. Tests hand in their own.
using ListFolder = std::function<FolderListing(const std::string& path)>;
FolderListing list_folder(const std::string& path);

class Walker {
 public:
  explicit Walker(std::string root, ListFolder list = list_folder);

  // The next entry or error, or nothing once the tree is done.
  std::optional<WalkItem> next();

 private:
  struct Frame {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<FolderListing::Entry> entries;
    size_t next = 0;
    int trailing_error = 0;  // reported once the entries are done
  };

  // Opens `path` as a folder below the frames on the stack.
  std::optional<WalkItem> enter(const std::string& path, dev_t dev, ino_t ino);
  std::optional<WalkItem> visit(const std::string& path, unsigned char d_type);

  std::string root_;
  ListFolder list_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

}  // namespace quillmar::scan
