/*
 * Checks the listing of a folder's sub-folders, their sort order and the resolving of paths,
 * mostly on a small tree under a temporary host root. Paths are passed in with that root in front,
 * while the planted mount table names its points without it, so the listing has to match the two
 * forms.
 */
#include "system/folder_listing.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "folder_fixture.h"

namespace quillmar::system {
namespace {

using testing::FolderFixture;
using testing::mount_line;

class FolderListingTest : public FolderFixture {};

TEST_F(FolderListingTest, OnlyVisibleFolders) {
  folder("/lib/Movies");
  folder("/lib/.cache");
  file("/lib/notes.txt");
  folder("/elsewhere/target");
  // Links are followed to decide whether they lead to a folder, but the entry keeps the link's own
  // path. Links to nothing or to a file drop out.
  link("/lib/shows", at("/elsewhere/target"));
  link("/lib/broken", at("/nowhere"));
  link("/lib/to-file", at("/lib/notes.txt"));
  auto listed = list_folder(at("/lib"));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(*listed,
            (std::vector<FolderEntry>{{"Movies", at("/lib/Movies"), true}, {"shows", at("/lib/shows"), true}}));
}

TEST_F(FolderListingTest, NamesThatAreNotUtf8AreLeftOut) {
  // A lone E9 byte is not valid UTF-8, while C3 A9 is. The names differ in bytes, so both folders
  // exist and only the second is listed.
  folder("/lib/Caf\xe9");
  folder("/lib/Caf\xc3\xa9");
  auto listed = list_folder(at("/lib"));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<FolderEntry>{{"Caf\u00e9", at("/lib/Caf\u00e9"), true}}));
}

TEST_F(FolderListingTest, RootJoinsWithOneSlash) {
  // The path is used as given, without the host root: the fixture makes no /etc, yet one is
  // expected here.
  auto listed = list_folder("/");
  ASSERT_TRUE(listed.ok());
  bool saw_etc = false;
  for (const auto& e : *listed) {
    EXPECT_EQ(e.path, "/" + e.name);
    saw_etc = saw_etc || e.name == "etc";
  }
  EXPECT_TRUE(saw_etc);
}

TEST_F(FolderListingTest, IdleAutomountPointIsListedUntouched) {
  // The automount point is a plain file here: any look at it would leave it out.
  file("/mnt/idle");
  folder("/mnt/disk");
  mounts(mount_line("/mnt/idle", "autofs"));
  auto listed = list_folder(at("/mnt"));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<FolderEntry>{{"disk", at("/mnt/disk"), true}, {"idle", at("/mnt/idle"), true}}));
}

TEST_F(FolderListingTest, ErrorsOfTheFolderItself) {
  file("/a.mkv");
  EXPECT_FALSE(list_folder(at("/missing")).ok());
  EXPECT_FALSE(list_folder(at("/a.mkv")).ok());
}

TEST_F(FolderListingTest, SortedByLowerCaseAndCapped) {
  // Created in falling order, so creation order can't pass for sorted order. Ending at F499 shows
  // that the cut to 500 comes after sorting.
  for (int i = 599; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "/big/F%03d", i);
    folder(name);
  }
  auto listed = list_folder(at("/big"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), FOLDER_LISTING_CAP);
  EXPECT_EQ(listed->front().name, "F000");
  EXPECT_EQ(listed->back().name, "F499");
}

TEST(SortFolderEntriesTest, StableByLowerCase) {
  auto names = [](std::vector<FolderEntry> v) {
    sort_folder_entries(v);
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.name);
    return out;
  };
  using V = std::vector<std::string>;
  // "A" and "a" have the same key, so their input order decides; the next case swaps them.
  EXPECT_EQ(names({{"b"}, {"A"}, {"a"}}), (V{"A", "a", "b"}));
  EXPECT_EQ(names({{"b"}, {"a"}, {"A"}}), (V{"a", "A", "b"}));
  // Byte order of the lower-cased text; a prefix comes first.
  EXPECT_EQ(names({{"Films 2"}, {"films"}, {"Zed"}, {"\u00c9t\u00e9"}, {"e"}}),
            (V{"e", "films", "Films 2", "Zed", "\u00c9t\u00e9"}));
  // Full lower-case mapping: "İ" becomes "i" and a combining dot, which sorts after "iz".
  EXPECT_EQ(names({{"\u0130x"}, {"ix"}, {"iz"}}), (V{"ix", "iz", "\u0130x"}));
}

TEST_F(FolderListingTest, CanonicalPaths) {
  folder("/media/films");
  link("/link", at("/media"));
  file("/media/a.mkv");
  // The trailing slash, the ".." and the link all disappear. The results compare equal because the
  // fixture made its own root canonical.
  EXPECT_EQ(*canonical_path(at("/media/")), at("/media"));
  EXPECT_EQ(*canonical_path(at("/media/films/..")), at("/media"));
  EXPECT_EQ(*canonical_path(at("/link/films")), at("/media/films"));
  int errnum = 0;
  EXPECT_FALSE(canonical_path(at("/missing"), &errnum).ok());
  EXPECT_EQ(errnum, ENOENT);
  // A file used as a folder inside the path gives ENOTDIR, not ENOENT.
  EXPECT_FALSE(canonical_path(at("/media/a.mkv/x"), &errnum).ok());
  EXPECT_EQ(errnum, ENOTDIR);
  EXPECT_TRUE(is_directory(at("/link")));
  EXPECT_FALSE(is_directory(at("/media/a.mkv")));
}

}  // namespace
}  // namespace quillmar::system
