/*
 * Checks which folders are accepted for a library and what the user is told about the others.
 * Folders, files and links are made through FolderFixture, and check() folds the result into one
 * string, so that accepted paths and refusals can be compared in the same table.
 */
#include "system/library_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "folder_fixture.h"

namespace quillmar::system {
namespace {

using testing::FolderFixture;

class LibraryFolderTest : public FolderFixture {
 protected:
  // The canonical folder, or "refused: {message}" (with "!" when the kind is
  // not Invalid).
  std::string check(const std::string& shown, shared::InstallKind install) {
    auto checked = check_library_folder(shown, install);
    if (checked) return *checked;
    const Refusal& refusal = checked.error();
    // No expected text starts with "!", so a refusal of another kind fails the comparison even
    // when its message is right.
    return std::string(refusal.kind() == Refusal::Kind::Invalid ? "" : "!") + "refused: " + refusal.message();
  }
};

TEST_F(LibraryFolderTest, RefusalsInOrder) {
  folder("/srv/films");
  file("/srv/notes.txt", "x");
  std::filesystem::create_directory_symlink(at("/srv/films"), at("/srv/link"));
  const std::string missing = at("/srv/none");
  struct Case {
    std::string shown;
    shared::InstallKind install;
    std::string outcome;
  };
  // An accepted path comes back resolved: the link gives its target, and a trailing slash is
  // dropped. For a missing folder the install kind picks the message, since in a container the
  // usual remedy is a mount.
  const Case cases[] = {
      {at("/srv/films"), shared::InstallKind::Native, at("/srv/films")},
      {at("/srv/link"), shared::InstallKind::Binary, at("/srv/films")},
      {at("/srv/films/"), shared::InstallKind::Docker, at("/srv/films")},
      {missing, shared::InstallKind::Native,
       "refused: Quillmar can't open " + missing + ": it doesn't exist on this server"},
      {missing, shared::InstallKind::Docker,
       "refused: " + missing +
           " doesn't exist inside Quillmar's container. Folders on the computer have to be mounted into the container "
           "first (for example -v /your/films:/media/films:ro), and then show up under /media."},
      {at("/srv/notes.txt"), shared::InstallKind::Native,
       "refused: " + at("/srv/notes.txt") + " is a file, not a folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.shown, c.install), c.outcome) << c.shown;
}

TEST_F(LibraryFolderTest, NameThatIsNotUtf8) {
  // The folder really exists, so the refusal below is about its name and not about a missing path.
  folder("/srv/f\xff");
  EXPECT_EQ(check(at("/srv/f\xff"), shared::InstallKind::Native), "refused: that folder's name can't be read");
}

}  // namespace
}  // namespace quillmar::system
