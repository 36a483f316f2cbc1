/*
 * Checks the clause chosen for each error number when a folder can't be read. The account name is
 * asked from service_user_name(), so the expected text follows whichever user runs the test.
 */
#include "system/folder_readability.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "system/host.h"

namespace quillmar::system {
namespace {

TEST(FolderProblemTest, ClauseByErrorKind) {
  const std::string account = service_user_name();
  struct Case {
    int errnum;
    std::string clause;
  } cases[] = {
      {ENOENT, "it doesn't exist on this server"},    {EACCES, account + " isn't allowed to read it"},
      {EPERM, account + " isn't allowed to read it"}, {ENOTDIR, "it's a file, not a folder"},
      {EIO, "Input/output error (os error 5)"},       {ELOOP, "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_problem(c.errnum), c.clause) << c.errnum;
}

}  // namespace
}  // namespace quillmar::system
