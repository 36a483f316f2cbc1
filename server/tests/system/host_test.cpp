/*
 * Checks how the server describes the machine it runs on: how it was installed, its service user,
 * host files, disk space, and the JSON members written from these. The HostRootTest cases plant
 * files in a temporary directory and make it the host root, then ask the functions what they find;
 * the remaining cases pass values straight in. The host root and the QUILLMAR_INSTALL variable
 * outlive a single test, so the fixture resets both before and after each one.
 */
#include "system/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillmar::system {
namespace {

namespace fs = std::filesystem;

// A host root of the test's own, with files placed in it; the real root
// again afterwards.
class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and root_ can take
    // the name only after the call.
    std::string pattern = (fs::temp_directory_path() / "qm-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    set_host_root(root_);
    ::unsetenv("QUILLMAR_INSTALL");
  }
  void TearDown() override {
    set_host_root("/");
    ::unsetenv("QUILLMAR_INSTALL");
    // With an error code given, a failed clean-up is ignored instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The path must start with a slash: it is joined as text, because fs::path's `/` operator would
  // drop root_ before an absolute path. A second put on the same path replaces the content.
  void put(const std::string& path, const std::string& content) {
    fs::path full = root_ + path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  std::string root_;
};

TEST_F(HostRootTest, InstallKindFromTheVariableThenTheMarkers) {
  struct Case {
    const char* variable;  // null: unset
    bool dockerenv_dir;
    bool containerenv;
    shared::InstallKind kind;
  };
  // Only the exact lower-case words decide, and they win over the markers: "native" beside a
  // .dockerenv stays Native. "Docker" and "docker " are not recognised and fall through to the
  // markers, here absent, so Binary. An empty variable counts as unset.
  const Case cases[] = {
      {nullptr, false, false, shared::InstallKind::Binary},  {"docker", false, false, shared::InstallKind::Docker},
      {"native", true, false, shared::InstallKind::Native},  {"binary", false, false, shared::InstallKind::Binary},
      {"Docker", false, false, shared::InstallKind::Binary}, {"docker ", false, false, shared::InstallKind::Binary},
      {"", true, false, shared::InstallKind::Docker},        {nullptr, true, false, shared::InstallKind::Docker},
      {nullptr, false, true, shared::InstallKind::Docker},
  };
  for (const auto& c : cases) {
    // All cases share one root, so a marker left by the previous case would decide this one.
    fs::remove_all(root_ + "/.dockerenv");
    fs::remove_all(root_ + "/run");
    if (c.dockerenv_dir) fs::create_directories(root_ + "/.dockerenv");
    if (c.containerenv) put("/run/.containerenv", "");
    if (c.variable) {
      ::setenv("QUILLMAR_INSTALL", c.variable, 1);
    } else {
      ::unsetenv("QUILLMAR_INSTALL");
    }
    EXPECT_EQ(install_kind(), c.kind) << (c.variable ? c.variable : "<unset>") << " " << c.dockerenv_dir << " "
                                      << c.containerenv;
  }
}

TEST_F(HostRootTest, ServiceUserFromPasswdOrItsUid) {
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(service_user_name(), "user " + uid);  // no /etc/passwd under the root
  // The process's own uid goes into the table because service_user_name takes no uid to look for.
  put("/etc/passwd", "daemon:x:1:1::/:/bin/false\r\nme:x:" + uid + ":0::/root:/bin/sh\n");
  EXPECT_EQ(service_user_name(), "me");
  put("/etc/passwd", "me:x:" + uid + ":0:\xFF:/:/bin/sh\n");  // not UTF-8: unreadable
  EXPECT_EQ(service_user_name(), "user " + uid);
}

TEST(PasswdTest, FirstLineWithExactlyTheUidWins) {
  struct Case {
    const char* passwd;
    uint32_t uid;
    const char* name;
  };
  // The uid field must be the plain decimal form: 01000 and +1000 equal 1000 as numbers, yet do
  // not match. A matching line with an empty name still wins and gives "", not the "user 1000"
  // fallback.
  const Case cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\n", 0, "root"},
      {"root:x:0:0:root:/root:/bin/bash\n", 1000, "user 1000"},
      {"ann:x:1000\n", 1000, "ann"},                         // three fields are enough
      {"ann:x\nbob:x:1000:1000::/:/bin/sh\n", 1000, "bob"},  // too short: skipped
      {"ann:x:01000:1000::/:/bin/sh\n", 1000, "user 1000"},
      {"ann:x:+1000:1000::/:/bin/sh\n", 1000, "user 1000"},
      {"ann:x:1000:1:\nbob:x:1000:1:\n", 1000, "ann"},
      {":x:1000:1:\n", 1000, ""},
      {"ann:x:1000\r\n", 1000, "ann"},
      {"ann:x:1000\r", 1000, "user 1000"},  // a carriage return goes only before a line feed
      {"", 0, "user 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_name_from_passwd(c.passwd, c.uid), c.name) << c.passwd;
}

TEST_F(HostRootTest, HostFilesAreReadUnderTheRoot) {
  EXPECT_EQ(host_path("/etc/hostname"), root_ + "/etc/hostname");
  EXPECT_EQ(read_host_text("/etc/hostname"), std::nullopt);
  put("/etc/hostname", "nas\n");
  EXPECT_EQ(read_host_text("/etc/hostname"), std::optional<std::string>("nas\n"));
  set_host_root("/");
  EXPECT_EQ(host_path("/etc/hostname"), "/etc/hostname");
  // A root given with a trailing slash must not lead to a double slash in the joined path.
  set_host_root(root_ + "/");
  EXPECT_EQ(host_path("/etc/hostname"), root_ + "/etc/hostname");
}

TEST(DiskSpaceTest, BlocksTimesFragmentSizeSaturating) {
  // Free comes before total: 1000 blocks of 4096 bytes are 4,096,000 free, out of 20,480,000. In
  // the next case both products exceed 64 bits and stop at the maximum instead of wrapping.
  EXPECT_EQ(disk_space_from_blocks(1000, 5000, 4096), (DiskSpace{1000u * 4096u, 5000u * 4096u}));
  EXPECT_EQ(disk_space_from_blocks(UINT64_MAX / 2, UINT64_MAX, 4096), (DiskSpace{UINT64_MAX, UINT64_MAX}));
  EXPECT_EQ(disk_space_from_blocks(0, 1, 0), (DiskSpace{0, 0}));
}

TEST(DiskSpaceTest, MissingOrUnpassablePathsGiveNothing) {
  EXPECT_EQ(disk_space("/no/such/folder/anywhere"), std::nullopt);
  // The explicit length 6 keeps the NUL inside the view. Cut at the NUL, the path would be /tmp
  // and could get an answer.
  EXPECT_EQ(disk_space(std::string_view("/tmp\0x", 6)), std::nullopt);
  auto here = disk_space(fs::temp_directory_path().string());
  ASSERT_TRUE(here);
  EXPECT_GT(here->total_bytes, 0u);
  EXPECT_LE(here->free_bytes, here->total_bytes);
}

TEST(HostJsonTest, MembersAreWrittenInTheirForms) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, so the order of these calls is the order in the
  // dump below. A missing disk space is written as null, not left out.
  write_disk_space(object, "space", DiskSpace{1000, 5000});
  write_disk_space(object, "data_space", std::nullopt);
  write_install_field(object, shared::InstallKind::Docker);
  ASSERT_TRUE(write_data_dir_field(object, "/var/lib/quillmar").ok());
  EXPECT_EQ(object.dump(), R"({"space":{"free_bytes":1000,"total_bytes":5000},"data_space":null,"install":"docker",)"
                           R"("data_dir":"/var/lib/quillmar"})");

  nlohmann::ordered_json other = nlohmann::ordered_json::object();
  // The byte 0xFF never occurs in UTF-8. The failed call must leave the object untouched, which is
  // why the last dump holds only "free".
  Status bad = write_data_dir_field(other, "/srv/\xFF");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(other.contains("data_dir"));
  write_disk_space(other, "free", disk_space("/no/such/folder"));
  EXPECT_EQ(other.dump(), R"({"free":null})");
}

}  // namespace
}  // namespace quillmar::system
