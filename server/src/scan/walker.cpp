/*
 * Turns a recursive folder walk into single steps, each call of next giving one item. visit finds
 * out what a path is, enter lists a folder and pushes its frame, and next takes the entries of the
 * top frame until it is used up. The stack therefore holds just the folders from the root down to
 * the current one, which is what the loop test compares with.
 */
#include "scan/walker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace quillmar::scan {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

EntryType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

}  // namespace

FolderListing list_folder(const std::string& path) {
  FolderListing listing;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) {
    listing.opened = false;
    listing.failed = errno;
    return listing;
  }
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      listing.failed = errno;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    listing.entries.push_back({std::string(name), e->d_type});
  }
  return listing;
}

Walker::Walker(std::string root, ListFolder list) : root_(std::move(root)), list_(std::move(list)) {}

std::optional<WalkItem> Walker::enter(const std::string& path, dev_t dev, ino_t ino) {
  FolderListing listing = list_(path);
  if (!listing.opened) return WalkError{path, true, listing.failed};
  Frame frame;
  frame.path = path;
  frame.dev = dev;
  frame.ino = ino;
  frame.entries = std::move(listing.entries);
  frame.trailing_error = listing.failed;
  stack_.push_back(std::move(frame));
  return std::nullopt;
}

std::optional<WalkItem> Walker::visit(const std::string& path, unsigned char d_type) {
  // A plain file needs no stat; links and unknown types do, and folders need their device and
  // inode.
  if (d_type == DT_REG) return WalkEntry{path, EntryType::File};
  if (d_type != DT_DIR && d_type != DT_LNK && d_type != DT_UNKNOWN) return WalkEntry{path, EntryType::Other};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return WalkError{path, true, errno};
  if (!S_ISDIR(st.st_mode)) return WalkEntry{path, type_of(st.st_mode)};
  for (const Frame& ancestor : stack_) {
    // Compared by identity because a link gives the same folder another path: /m/A/up pointing to
    // /m gives ELOOP.
    if (ancestor.dev == st.st_dev && ancestor.ino == st.st_ino) return WalkError{path, true, ELOOP};
  }
  if (auto refused = enter(path, st.st_dev, st.st_ino)) return refused;
  return WalkEntry{path, EntryType::Folder};
}

std::optional<WalkItem> Walker::next() {
  if (!started_) {
    started_ = true;
    // DT_UNKNOWN forces the stat, so a root that is a link is followed.
    return visit(root_, DT_UNKNOWN);
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next < top.entries.size()) {
      const FolderListing::Entry& e = top.entries[top.next++];
      // `visit` may push a frame, so take what it needs first.
      std::string path = join(top.path, e.name);
      return visit(path, e.d_type);
    }
    const int trailing = top.trailing_error;
    std::string path = std::move(top.path);
    stack_.pop_back();
    // Comes after everything below the folder has been handed out.
    if (trailing != 0) return WalkError{std::move(path), false, trailing};
  }
  return std::nullopt;
}

}  // namespace quillmar::scan
