/*
 * Builds small folder trees on disk, walks them and compares the items that come out. TempTree
 * owns a tree and removes it at the end of the test; walk_all drives a Walker until it has no more
 * items and turns each into a short line relative to the root. Folder order on disk isn't fixed,
 * so most tests sort the lines before comparing contents and check order separately. Read errors
 * are injected through the listing function that walk_all passes on.
 */
#include "scan/walker.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quillmar::scan {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and the finished name
    // is read back from it.
    std::string pattern = (fs::temp_directory_path() / "qm-walk-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  ~TempTree() {
    // The overload with an error code doesn't throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << "x";
  }
  void folder(const std::string& rel) { fs::create_directories(at(rel)); }
  void link(const std::string& target, const std::string& rel) { fs::create_symlink(target, at(rel)); }

 private:
  std::string root_;
};

// Every item the walker gives, as "F path" (file), "D path" (folder), "O
// path" (other) or "E path" (error; "e path" for one that names no path),
// with the root shown as ".".
std::vector<std::string> walk_all(const std::string& root, ListFolder list = list_folder) {
  std::vector<std::string> out;
  Walker walker(root, std::move(list));
  // Cuts off the root and one slash, so the root has to be passed without a trailing slash:
  // "/t/a/x" under "/t" becomes "a/x".
  auto rel = [&](const std::string& p) { return p == root ? std::string(".") : p.substr(root.size() + 1); };
  while (auto item = walker.next()) {
    if (auto* e = std::get_if<WalkError>(&*item)) {
      out.push_back(std::string(e->names_path ? "E " : "e ") + rel(e->path));
    } else {
      const auto& entry = std::get<WalkEntry>(*item);
      const char* t = entry.type == EntryType::Folder ? "D " : entry.type == EntryType::File ? "F " : "O ";
      out.push_back(t + rel(entry.path));
    }
    // Keeps a walk that went round a link loop from running forever; the comparison then fails on
    // the extra items.
    if (out.size() > 1000) break;
  }
  return out;
}

// The position of `x` in `v`, or -1.
long pos(const std::vector<std::string>& v, const std::string& x) {
  // A missing item gives -1 and so counts as earlier than any present one. Order checks therefore
  // mean something only once the contents have been compared.
  auto it = std::find(v.begin(), v.end(), x);
  return it == v.end() ? -1 : it - v.begin();
}

TEST(WalkerTest, DepthFirstFolderBeforeItsContentsHiddenIncluded) {
  TempTree t;
  t.file("a/b/c/deep.mkv");
  t.file("a/x.mkv");
  t.file(".hidden/h.mkv");
  t.file("top.txt");
  ::mkfifo(t.at("pipe").c_str(), 0600);
  auto items = walk_all(t.root());
  // A sorted copy is compared, as items must keep the walker's order for the position checks.
  std::vector<std::string> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"D .", "D .hidden", "D a", "D a/b", "D a/b/c", "F .hidden/h.mkv",
                                              "F a/b/c/deep.mkv", "F a/x.mkv", "F top.txt", "O pipe"}));
  EXPECT_EQ(items.front(), "D .");
  EXPECT_LT(pos(items, "D a"), pos(items, "D a/b"));
  EXPECT_LT(pos(items, "D a/b"), pos(items, "D a/b/c"));
  EXPECT_LT(pos(items, "D a/b/c"), pos(items, "F a/b/c/deep.mkv"));
  EXPECT_LT(pos(items, "D .hidden"), pos(items, "F .hidden/h.mkv"));
  // Depth first: everything under a/ comes together.
  const long a = pos(items, "D a");
  // Four items lie under a/, so the farthest is 4 places behind "D a" if nothing else comes
  // between; an item from elsewhere would push one of them to 5 or more.
  for (const char* below : {"D a/b", "D a/b/c", "F a/b/c/deep.mkv", "F a/x.mkv"}) {
    EXPECT_LE(pos(items, below) - a, 4) << below;
  }
}

// "one" and "two" lead to the same folder and both are walked: only a link back to a folder that
// contains it is a loop. Items and errors carry the path of the link, not of its target.
TEST(WalkerTest, LinksAreFollowedLoopsAndDanglingLinksReported) {
  TempTree outside;
  outside.file("shared/s.mkv");
  TempTree t;
  t.file("films/f.mkv");
  t.link(t.at("films/f.mkv"), "alias.mkv");
  t.link(outside.at("shared"), "one");
  t.link(outside.at("shared"), "two");
  t.link(t.root(), "films/up");         // loop to the root
  t.link(t.at("films"), "films/self");  // loop to its own folder
  t.link(t.at("missing"), "dangling.mkv");
  auto items = walk_all(t.root());
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items,
            (std::vector<std::string>{"D .", "D films", "D one", "D two", "E dangling.mkv", "E films/self",
                                      "E films/up", "F alias.mkv", "F films/f.mkv", "F one/s.mkv", "F two/s.mkv"}));
}

TEST(WalkerTest, TheRootMayBeALinkAndKeepsItsPath) {
  TempTree t;
  t.file("real/a.mkv");
  t.link(t.at("real"), "via");
  auto items = walk_all(t.at("via"));
  // The walk reports paths below "via", not below "real"; otherwise the first line couldn't be "D
  // .".
  EXPECT_EQ(items, (std::vector<std::string>{"D .", "F a.mkv"}));
}

TEST(WalkerTest, FoldersThatCantBeReadAreErrors) {
  TempTree t;
  t.file("ok/a.mkv");
  t.file("locked/b.mkv");
  t.file("partial/c.mkv");
  const std::string locked = t.at("locked");
  const std::string partial = t.at("partial");
  // Opening `locked` fails; `partial` is read part way and then fails.
  auto list = [&](const std::string& path) {
    // The errors are made up here because permission bits wouldn't stop a test that runs as root.
    // A folder that can't be opened gives an "E" line in place of its "D" line.
    if (path == locked) return FolderListing{{}, false, EACCES};
    FolderListing l = list_folder(path);
    // The entries stay in the listing along with the error, so the walker gives the folder and
    // c.mkv first and then an error that names no path.
    if (path == partial) l.failed = EIO;
    return l;
  };
  auto items = walk_all(t.root(), list);
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"D .", "D ok", "D partial", "E locked", "F ok/a.mkv", "F partial/c.mkv",
                                             "e partial"}));
  // The error of a folder read part way comes after its entries.
  auto in_order = walk_all(t.root(), list);
  EXPECT_LT(pos(in_order, "F partial/c.mkv"), pos(in_order, "e partial"));

  // A root that doesn't exist is one error for the root itself, after which the walk ends.
  EXPECT_EQ(walk_all(t.at("nothing-here")), (std::vector<std::string>{"E ."}));
}

}  // namespace
}  // namespace quillmar::scan
