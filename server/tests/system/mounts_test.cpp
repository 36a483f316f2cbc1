#include "system/mounts.h"

#include <gtest/gtest.h>

#include "folder_fixture.h"

namespace quillmar::system {
namespace {

using testing::FolderFixture;
using testing::mount_line;

TEST(MountinfoLineTest, Cases) {
  struct Case {
    std::string line;
    std::optional<Mount> mount;
  };
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", Mount{"/mnt2", "ext3"}},
      {"36 35 98:0 / /mnt/my\\040films rw - ext4 /dev/sda1 rw", Mount{"/mnt/my films", "ext4"}},
      {"1 2 3:4 / /a\\011b\\012c\\134d rw - xfs x rw", Mount{"/a\tb\nc\\d", "xfs"}},
      // 400 in octal is past 255: the four characters stay.
      {"1 2 3:4 / /a\\400 rw - ext4 x", Mount{"/a\\400", "ext4"}},
      // A backslash without three more bytes stays.
      {"1 2 3:4 / /a\\04 - ext4 x", Mount{"/a\\04", "ext4"}},
      {"1 2 3:4 / /a\\ - ext4 x", Mount{"/a\\", "ext4"}},
      {"1 2 3:4 / /a\\08x - ext4 x", Mount{"/a\\08x", "ext4"}},
      // An escape for a byte that is not UTF-8 becomes U+FFFD.
      {"1 2 3:4 / /caf\\351 - ext4 x", Mount{"/caf\ufffd", "ext4"}},
      // Exactly five fields before the separator; an empty type.
      {"1 2 3:4 / /five -  x", Mount{"/five", ""}},
      {"1 2 3:4 / /five - ", Mount{"/five", ""}},
      // Two spaces make an empty field.
      {"36  98:0 /mnt /point rw - ext4 x", Mount{"/point", "ext4"}},
      {"1 2 3:4 / - ext4 x", std::nullopt},
      {"1 2 3:4 /mnt rw,noatime ext4 /dev/sda1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mountinfo_line(c.line), c.mount) << c.line;
}

TEST(MountinfoTest, LinesInOrder) {
  const std::string table =
      "1 2 3:4 / / rw - ext4 a\r\nbroken line\n1 2 3:4 / /media rw - vfat b\n1 2 3:4 / /c rw - nfs";
  EXPECT_EQ(parse_mountinfo(table), (std::vector<Mount>{{"/", "ext4"}, {"/media", "vfat"}, {"/c", "nfs"}}));
}

class MountsTest : public FolderFixture {};

TEST_F(MountsTest, ReadsTheTableUnderTheHostRoot) {
  EXPECT_TRUE(read_mounts().empty());
  mounts(mount_line("/", "ext4") + mount_line("/mnt/nas", "nfs4"));
  EXPECT_EQ(read_mounts(), (std::vector<Mount>{{"/", "ext4"}, {"/mnt/nas", "nfs4"}}));
  // A table that is not UTF-8 as a whole reads as no mounts.
  mounts(mount_line("/", "ext4") + "1 2 3:4 / /caf\xe9 rw - ext4 x\n");
  EXPECT_TRUE(read_mounts().empty());
}

TEST_F(MountsTest, IdleAutomountPointsOnly) {
  const std::vector<Mount> table = {
      {"/mnt/idle", "autofs"},  {"/mnt/busy/", "autofs"}, {"/mnt/busy", "nfs"},
      {"/mnt/twice", "autofs"}, {"/mnt/twice", "autofs"}, {"/mnt/other", "ext4"},
  };
  const SkipSet skip = automount_skip_set(table);
  EXPECT_TRUE(skip.contains(at("/mnt/idle")));
  EXPECT_TRUE(skip.contains(at("/mnt/idle/")));
  EXPECT_TRUE(skip.contains(at("/mnt//idle")));
  EXPECT_TRUE(skip.contains(at("/mnt/twice")));
  EXPECT_FALSE(skip.contains(at("/mnt/busy")));
  EXPECT_FALSE(skip.contains(at("/mnt/other")));
  EXPECT_FALSE(skip.contains(at("/mnt/idle/x")));
  EXPECT_FALSE(skip.contains("/mnt/idle"));  // the table's paths lie under the host root
}

}  // namespace
}  // namespace quillmar::system
