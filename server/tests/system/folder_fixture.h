// A host root of the test's own (host.h) holding a small tree of folders,
// links and files; the real root again afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system/host.h"

namespace quillmar::system::testing {

class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Canonical, so paths the code resolves compare equal to the expected ones.
    root_ = std::filesystem::canonical(pattern).string();
    set_host_root(root_);
  }
  void TearDown() override {
    set_host_root("/");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // `p` ("/mnt/media") under the root.
  std::string at(const std::string& p) const { return root_ + p; }

  void folder(const std::string& p) { std::filesystem::create_directories(at(p)); }

  void file(const std::string& p, const std::string& content = "") {
    std::filesystem::create_directories(std::filesystem::path(at(p)).parent_path());
    std::ofstream(at(p), std::ios::binary) << content;
  }

  // A symbolic link at `p` to `target` (used as given).
  void link(const std::string& p, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(at(p)).parent_path());
    std::filesystem::create_symlink(target, at(p));
  }

  // The mount table the code reads, one mountinfo line per mount.
  void mounts(const std::string& table) { file("/proc/self/mountinfo", table); }

  std::string root_;
};

// A mountinfo line for `point` of type `type`.
inline std::string mount_line(const std::string& point, const std::string& type) {
  return "36 35 98:0 / " + point + " rw,noatime master:1 - " + type + " /dev/sda1 rw\n";
}

}  // namespace quillmar::system::testing
