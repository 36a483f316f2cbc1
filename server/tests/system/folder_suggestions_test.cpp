/*
 * Checks how folders that may hold films or shows are found and proposed. The search starts from
 * the mount table and from places such as /media, /mnt, /srv and /home, guesses a kind from folder
 * names, resolves links, then sorts and caps the result. The data directory, the container flag
 * and a time budget limit what it gives. Expected paths go through at(), because results carry the
 * temporary root.
 */
#include "system/folder_suggestions.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "folder_fixture.h"

namespace quillmar::system {
namespace {

using testing::FolderFixture;
using testing::mount_line;

TEST(GuessLibraryKindTest, Keys) {
  struct Case {
    std::string name;
    std::optional<std::string> kind;
  };
  // Case, blanks and punctuation don't matter, and marks such as "4K" and "UHD" are passed over.
  // What is left must match as a whole, so "Movies 2" and "Filme" have no kind. The dotless i
  // (U+0131) is not taken for an "i".
  const Case cases[] = {
      {"Movies", "movies"},    {"films", "movies"},     {"Film", "movies"},          {"Movies (UHD)", "movies"},
      {"4K Movies", "movies"}, {"Cinema", "movies"},    {"Documentaries", "movies"}, {"movie", "movies"},
      {"TV Shows", "shows"},   {"tv", "shows"},         {"TV-Series", "shows"},      {"4K_TV", "shows"},
      {"Anime", "shows"},      {"Series", "shows"},     {"Television", "shows"},     {"shows", "shows"},
      {"Media", std::nullopt}, {"Music", std::nullopt}, {"Movies 2", std::nullopt},  {"", std::nullopt},
      {"Filme", std::nullopt}, {"T\u00a0V", "shows"},   {"FILMS!", "movies"},        {"Mov\u0131es", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_library_kind(c.name), c.kind) << c.name;
}

TEST(IsMediaFolderNameTest, Names) {
  for (std::string name :
       {"Movies", "TV", "media", "Media", "PLEX", "emby", "video", "Videos", "jellyfin", "Quillmar"}) {
    EXPECT_TRUE(is_media_folder_name(name)) << name;
  }
  // The whole name has to match, so "medias" and "my media" don't count.
  for (std::string name : {"Music", "my media", "medias", "Library", "backup", ""}) {
    EXPECT_FALSE(is_media_folder_name(name)) << name;
  }
}

TEST(SuggestionOrderTest, KindThenReadableThenLengthThenBytes) {
  // Having a kind comes first, whichever it is; then readable, then the shorter path, then bytes.
  // /media/Films and /media/Shows are equally long, so bytes decide; the unreadable /media/Movies
  // falls behind the longer /media/Movies2/Movies; /x is shortest but comes last.
  std::vector<FolderSuggestion> v = {
      {"/media/Video", "Video", std::nullopt, true},       {"/media/Shows", "Shows", "shows", true},
      {"/media/Films", "Films", "movies", true},           {"/media/TV", "TV", "shows", true},
      {"/media/Movies", "Movies", "movies", false},        {"/x", "x", std::nullopt, false},
      {"/media/Movies2/Movies", "Movies", "movies", true},
  };
  std::stable_sort(v.begin(), v.end(), suggestion_order);
  std::vector<std::string> paths;
  for (auto& s : v) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/media/TV", "/media/Films", "/media/Shows", "/media/Movies2/Movies",
                                             "/media/Movies", "/media/Video", "/x"}));
}

class SuggestionsTest : public FolderFixture {
 protected:
  // The data directory lives apart from everything suggested.
  void SetUp() override {
    // The base must run first: it sets the root that folder() builds under.
    FolderFixture::SetUp();
    folder("/var/lib/quillmar");
  }

  // The mount table is read at the call, so a test writes it with mounts() beforehand.
  std::vector<std::string> paths(bool docker, std::chrono::milliseconds budget = SEARCH_BUDGET) {
    std::vector<std::string> out;
    for (const auto& s : collect_folder_suggestions(at("/var/lib/quillmar"), docker, read_mounts(), budget)) {
      out.push_back(s.path);
    }
    return out;
  }
};

TEST_F(SuggestionsTest, DiskMountedUnderMnt) {
  folder("/mnt/media/Films");
  folder("/mnt/media/TV Shows");
  // The mount holds folders with a kind, so they are given in its place.
  mounts(mount_line("/", "ext4") + mount_line("/mnt/media", "ext4"));
  auto got = collect_folder_suggestions(at("/var/lib/quillmar"), false, read_mounts(), SEARCH_BUDGET);
  EXPECT_EQ(got, (std::vector<FolderSuggestion>{{at("/mnt/media/Films"), "Films", "movies", true},
                                                {at("/mnt/media/TV Shows"), "TV Shows", "shows", true}}));
}

TEST_F(SuggestionsTest, MountWithoutMediaNamesIsItselfSuggested) {
  folder("/run/media/alice/USB/stuff");
  folder("/run/user/1000/gvfs/Movies");
  folder("/var/lib/docker/Movies");
  // The USB disk has no folder with a telling name and is given itself, without a kind. The gvfs
  // and docker mounts give nothing, although each holds a "Movies".
  mounts(mount_line("/run/media/alice/USB", "vfat") + mount_line("/run/user/1000/gvfs", "fuse.gvfsd-fuse") +
         mount_line("/var/lib/docker", "ext4") + mount_line("/runner", "ext4"));
  auto got = collect_folder_suggestions(at("/var/lib/quillmar"), false, read_mounts(), SEARCH_BUDGET);
  EXPECT_EQ(got, (std::vector<FolderSuggestion>{{at("/run/media/alice/USB"), "USB", std::nullopt, true}}));
}

TEST_F(SuggestionsTest, NetworkMountsOneLevelDeep) {
  folder("/mnt/nas/Movies");
  folder("/mnt/nas/all/Shows");
  // On a network mount the search stops after the first level, so all/Shows is not found; on local
  // folders it goes deeper.
  mounts(mount_line("/mnt/nas", "nfs"));
  EXPECT_EQ(paths(false), (std::vector<std::string>{at("/mnt/nas/Movies")}));
}

TEST_F(SuggestionsTest, WhatTheSearchGoesInto) {
  folder("/srv/x/Movies/Films");   // a folder with a kind is not searched into
  folder("/srv/y/z/Media/Shows");  // a media-named one gets one more level, even at depth 1
  folder("/srv/a/b/c/Films");      // two levels below /srv/a only
  folder("/srv/a/b/TV");
  folder("/srv/b/node_modules/Movies");  // never searched into, by exact name
  folder("/srv/b/Library/Movies");
  folder("/srv/b/lost+found/Movies");
  folder("/srv/b/library/Anime");
  folder("/srv/b/.hidden/Movies");
  // Shorter paths come first; the last two are equally long, so "/srv/b" goes before "/srv/y" by
  // bytes.
  EXPECT_EQ(paths(false), (std::vector<std::string>{at("/srv/a/b/TV"), at("/srv/x/Movies"), at("/srv/b/library/Anime"),
                                                    at("/srv/y/z/Media/Shows")}));
}

TEST_F(SuggestionsTest, HomeFoldersAreSearchedNotSuggested) {
  folder("/home/alice/Videos/Movies");
  // Films lies three levels below bob, one more than the search goes.
  folder("/home/bob/x/y/Films");
  // Videos has no kind and holds Movies, which has one: only Movies stays.
  EXPECT_EQ(paths(false), (std::vector<std::string>{at("/home/alice/Videos/Movies")}));
}

TEST_F(SuggestionsTest, LinksResolveToOneSuggestion) {
  folder("/mnt/disk/Movies");
  // The folder is reached through the disk and through the link. Both resolve to one path, and the
  // resolved one is given.
  link("/srv/Movies", at("/mnt/disk/Movies"));
  mounts(mount_line("/mnt/disk", "ext4"));
  EXPECT_EQ(paths(false), (std::vector<std::string>{at("/mnt/disk/Movies")}));
}

TEST_F(SuggestionsTest, IdleAutomountPointsAreNeverTouched) {
  file("/mnt/auto");  // a look at it would find a file, not a folder
  folder("/mnt/Films");
  mounts(mount_line("/mnt/auto", "autofs"));
  EXPECT_EQ(paths(false), (std::vector<std::string>{at("/mnt/Films")}));
}

TEST_F(SuggestionsTest, TheDataDirectoryAndWhatHoldsItAreNeverSuggested) {
  // /data can't be suggested because it holds the data directory, and Movies is out because it
  // lies inside that directory. TV, beside it, stays.
  folder("/data/quillmar/Movies");
  folder("/data/TV");
  mounts(mount_line("/data", "ext4"));
  auto got = collect_folder_suggestions(at("/data/quillmar"), false, read_mounts(), SEARCH_BUDGET);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, at("/data/TV"));
}

TEST_F(SuggestionsTest, Container) {
  folder("/media/films");
  folder("/media/shows");
  folder("/data");
  folder("/mnt/extra/Movies");
  // In a container the mounted folders themselves are suggested. /data is the data directory and
  // drops out, the overlay root and /etc/hosts give nothing, and /mnt/extra gives way to the
  // Movies folder inside it.
  mounts(mount_line("/", "overlay") + mount_line("/media/films", "ext4") + mount_line("/media/shows", "ext4") +
         mount_line("/data", "ext4") + mount_line("/etc/hosts", "ext4") + mount_line("/mnt/extra", "ext4"));
  auto got = collect_folder_suggestions(at("/data"), true, read_mounts(), SEARCH_BUDGET);
  EXPECT_EQ(got, (std::vector<FolderSuggestion>{{at("/media/films"), "films", "movies", true},
                                                {at("/media/shows"), "shows", "shows", true},
                                                {at("/mnt/extra/Movies"), "Movies", "movies", true}}));
}

TEST_F(SuggestionsTest, CappedAfterSorting) {
  // Two digits keep the paths equally long, so they sort by bytes. Ending at d23 shows that 24 of
  // the 30 are kept, cut after sorting.
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/media/d%02d/Movies", i);
    folder(name);
  }
  auto got = paths(false);
  ASSERT_EQ(got.size(), SUGGESTIONS_CAP);
  EXPECT_EQ(got.front(), at("/media/d00/Movies"));
  EXPECT_EQ(got.back(), at("/media/d23/Movies"));
}

TEST_F(SuggestionsTest, PastTheDeadlineNothingMoreIsListed) {
  folder("/srv/Movies");
  folder("/srv/disk/Films");
  // The direct sub-folders of the search roots are listed outside the
  // search; everything deeper needs a search call before the deadline.
  EXPECT_EQ(paths(false, std::chrono::milliseconds(-1)), (std::vector<std::string>{at("/srv/Movies")}));
  EXPECT_EQ(paths(false), (std::vector<std::string>{at("/srv/Movies"), at("/srv/disk/Films")}));
}

}  // namespace
}  // namespace quillmar::system
