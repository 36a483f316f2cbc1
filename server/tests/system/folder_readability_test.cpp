/*
 * Checks the words shown for a folder the server can't read: the reason for an error number, the
 * advice for an install kind, and the error number that opening a folder gives. The account name
 * in them comes from the passwd file under the host root, looked up by user id. The tests plant
 * that file, and their expected names hold only when they run as uid 0.
 */
#include "system/folder_readability.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "folder_fixture.h"

namespace quillmar::system {
namespace {

using testing::FolderFixture;

class FolderReadabilityTest : public FolderFixture {};

TEST_F(FolderReadabilityTest, ProblemByErrorKind) {
  // The tests run as root (uid 0): the passwd line of uid 0 names the account.
  file("/etc/passwd", "daemon:x:1:1::/:/bin/false\nmedia:x:0:0::/root:/bin/sh\n");
  struct Case {
    int errnum;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "it doesn't exist on this server"},
      {EACCES, "media isn't allowed to read it"},
      {EPERM, "media isn't allowed to read it"},
      {ENOTDIR, "it's a file, not a folder"},
      {EIO, std::string(std::strerror(EIO)) + " (os error 5)"},
      {ELOOP, std::string(std::strerror(ELOOP)) + " (os error 40)"},
      {ESTALE, std::string(std::strerror(ESTALE)) + " (os error 116)"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_problem(c.errnum), c.text) << c.errnum;
  // The cases above build this text with strerror; the literal pins the whole wording.
  EXPECT_EQ(folder_problem(EIO), "Input/output error (os error 5)");
}

TEST_F(FolderReadabilityTest, AccountLookedUpOnEveryCall) {
  // The file is replaced between the calls below, so a name remembered from the first call would
  // still read "root".
  file("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  EXPECT_EQ(folder_problem(EACCES), "root isn't allowed to read it");
  EXPECT_EQ(folder_fix(shared::InstallKind::Binary, "/srv"), "Make it readable by root, the account Quillmar runs as.");
  // No line for the process's user id: the number stands in.
  file("/etc/passwd", "media:x:1234:1234::/:/bin/sh\n");
  EXPECT_EQ(folder_problem(EPERM), "user 0 isn't allowed to read it");
  EXPECT_EQ(folder_fix(shared::InstallKind::Binary, "/srv"),
            "Make it readable by user 0, the account Quillmar runs as.");
}

TEST_F(FolderReadabilityTest, FixByInstallKind) {
  file("/etc/passwd", "media:x:0:0::/:/bin/sh\n");
  const std::string docker =
      "Quillmar runs in a container, so it only sees folders mounted into it. Check the folder is mounted (for "
      "example -v /your/films:/media/films:ro) and that its files are readable by everyone, or run the container "
      "with --user set to their owner.";
  // Guards the text, joined from several pieces, against a lost or doubled blank.
  EXPECT_EQ(docker.size(), 241u);
  struct Case {
    shared::InstallKind install;
    std::string folder;
    std::string fix;
  };
  const std::string native = "Give Quillmar access by running this on the server: sudo quillmar grant ";
  // Docker advice ignores the folder. Native advice puts it in double quotes for a shell, where a
  // double quote, "$", a backtick and a backslash keep their meaning and so get a backslash;
  // blanks and single quotes need none. The invalid byte E9 becomes U+FFFD.
  const Case cases[] = {
      {shared::InstallKind::Docker, "/srv/films", docker},
      {shared::InstallKind::Docker, "/x\"$", docker},
      {shared::InstallKind::Binary, "/srv/films", "Make it readable by media, the account Quillmar runs as."},
      {shared::InstallKind::Native, "/srv/films", native + "\"/srv/films\""},
      {shared::InstallKind::Native, "/srv/my films", native + "\"/srv/my films\""},
      {shared::InstallKind::Native, "/srv/\"quoted\" $HOME `x` a\\b",
       native + "\"/srv/\\\"quoted\\\" \\$HOME \\`x\\` a\\\\b\""},
      {shared::InstallKind::Native, "/srv/caf\xe9", native + "\"/srv/caf\ufffd\""},
      {shared::InstallKind::Native, "/srv/it's", native + "\"/srv/it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_fix(c.install, c.folder), c.fix) << c.folder;
}

TEST_F(FolderReadabilityTest, OpeningAFolder) {
  folder("/films");
  file("/notes.txt");
  // Zero means the folder opened; otherwise the result is an error number that folder_problem
  // takes as it is. A plain file counts as ENOTDIR.
  EXPECT_EQ(open_folder_error(at("/films")), 0);
  EXPECT_EQ(open_folder_error(at("/missing")), ENOENT);
  EXPECT_EQ(open_folder_error(at("/notes.txt")), ENOTDIR);
  EXPECT_EQ(folder_problem(open_folder_error(at("/missing"))), "it doesn't exist on this server");
  EXPECT_EQ(folder_problem(open_folder_error(at("/notes.txt"))), "it's a file, not a folder");
}

}  // namespace
}  // namespace quillmar::system
