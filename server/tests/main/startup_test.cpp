/*
 * Creates data folders in a temporary directory and checks both the result on disk and the full
 * error report. The system error numbers in the expected text are those of Linux.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../db/support.h"

namespace quillmar::startup {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::TempDir;

TEST(CreateDataDirTest, MakesMissingParentsAndNamesTheFailure) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  fs::create_directories(dir.file("there/already"));
  struct Case {
    std::string dir;
    const char* report;  // empty when the directory is made (or was there)
  };
  // A plain file at the path itself already exists, while one higher up isn't a directory. The
  // report names the full path asked for, even when a parent is what failed.
  const Case cases[] = {
      {dir.file("a/b/c"), ""},
      {dir.file("slash/"), ""},
      {dir.file("there/already"), ""},
      {dir.file("plain"), "File exists (os error 17)"},
      {dir.file("plain/data"), "Not a directory (os error 20)"},
      {dir.file("plain/deeper/data"), "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    Status made = create_data_dir(c.dir);
    if (*c.report == '\0') {
      EXPECT_TRUE(made.ok()) << c.dir << ": " << made.error().to_string();
      EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
    } else {
      ASSERT_FALSE(made.ok()) << c.dir;
      EXPECT_EQ(made.error().report(), "Error: creating " + c.dir + "\n\nCaused by:\n    " + c.report + "\n");
    }
  }
  // An empty path counts as success.
  EXPECT_TRUE(create_data_dir("").ok());
}

}  // namespace
}  // namespace quillmar::startup
