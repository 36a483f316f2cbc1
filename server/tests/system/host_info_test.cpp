/*
 * Checks the facts gathered about the host and their JSON form. The parsers for memory, load and
 * system name work on plain text and are tested with strings; collect_host_info reads files under
 * the host root, so its tests plant them in a temporary one. HOSTNAME is cleared first because it
 * takes precedence over the file. Facts that can't be read end as null or as a fixed fallback.
 */
#include "system/host_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/json_write.h"
#include "system/host.h"

namespace quillmar::system {
namespace {

namespace fs = std::filesystem;

// A host root of the test's own with files placed in it, and HOSTNAME
// unset; the real root and the variable again afterwards.
class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-hostinfo-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards the pattern holds the folder's real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    set_host_root(root_);
    // Copied before unsetenv, as the pointer from getenv need not stay valid once the environment
    // changes. An empty optional records that the variable was not set.
    if (const char* h = std::getenv("HOSTNAME")) saved_hostname_ = h;
    ::unsetenv("HOSTNAME");
  }
  void TearDown() override {
    set_host_root("/");
    if (saved_hostname_) {
      ::setenv("HOSTNAME", saved_hostname_->c_str(), 1);
    } else {
      ::unsetenv("HOSTNAME");
    }
    std::error_code ignored;
    // The overload with an error code doesn't throw when removal fails, so clean-up can't fail a
    // test that way.
    fs::remove_all(root_, ignored);
  }

  void put(const std::string& path, const std::string& content) {
    fs::path full = root_ + path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  std::string root_;
  std::optional<std::string> saved_hostname_;
};

// Counts the processors this process may run on, which can be fewer than the machine has. The cpus
// tests use it as the value expected without a quota.
uint64_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<uint64_t>(CPU_COUNT(&set));
}

TEST(MeminfoTest, FirstLineWithTheKeyInKibibytes) {
  const std::string usual = "MemTotal:       16314336 kB\nMemFree:  1 kB\nMemAvailable:    8000000 kB\n";
  struct Case {
    std::string text;
    const char* key;
    std::optional<uint64_t> bytes;
  };
  // The value is in units of 1024 bytes: 16314336 gives 16705880064. A number too large for 64
  // bits gives nothing, but one that fits and overflows only when multiplied by 1024 is held at
  // the maximum.
  const Case cases[] = {
      {usual, "MemTotal:", 16314336ull * 1024},
      {usual, "MemAvailable:", 8000000ull * 1024},
      {"MemTotal: 16314336 kB\n", "MemAvailable:", std::nullopt},  // no line
      {"MemTotal:\t+5\r\n", "MemTotal:", 5 * 1024},                // tab, sign, CRLF
      {"MemTotal:12", "MemTotal:", 12 * 1024},                     // no blank, no unit
      {"MemTotal:    \n", "MemTotal:", std::nullopt},              // no value
      {"MemTotal: -5 kB\n", "MemTotal:", std::nullopt},
      {"MemTotal: 1.5 kB\n", "MemTotal:", std::nullopt},
      {"MemTotal: x kB\nMemTotal: 7 kB\n", "MemTotal:", std::nullopt},  // the first line decides
      {"MemTotal: 99999999999999999999 kB\n", "MemTotal:", std::nullopt},
      {"MemTotal: 18446744073709551615 kB\n", "MemTotal:", std::numeric_limits<uint64_t>::max()},  // saturates
      {"", "MemTotal:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meminfo_value(c.text, c.key), c.bytes) << c.text;
}

TEST(LoadavgTest, ThreeNumbersOrNothing) {
  using Load = std::array<double, 3>;
  struct Case {
    const char* text;
    std::optional<Load> load;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The first three pieces must be numbers, and what follows is ignored. A sign, "2." and ".5" are
  // fine, and 1e400 is too large for a double and becomes infinity. Hexadecimal and "nan(1)" are
  // refused, although strtod would take them.
  const Case cases[] = {
      {"0.52 0.58 0.59 1/467 12345\n", Load{0.52, 0.58, 0.59}},
      {"0.52 0.58\n", std::nullopt},
      {"1 2 3", Load{1, 2, 3}},
      {"\t+1  2.\u3000.5 extra", Load{1, 2, 0.5}},  // Unicode white space between pieces
      {"1 2 inf", Load{1, 2, inf}},
      {"1 2 1e400", Load{1, 2, inf}},
      {"1 2 x", std::nullopt},
      {"1 2 0x1p3", std::nullopt},
      {"1 2 nan(1)", std::nullopt},
      {"1 +-2 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(load_from_loadavg(c.text), c.load) << c.text;
  // NaN is not equal to itself, so it can't be one of the cases compared above.
  auto nan = load_from_loadavg("NaN 1 2");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)[0]));
}

TEST(OsReleaseTest, PrettyNameWithoutItsQuotes) {
  struct Case {
    std::optional<std::string> text;  // nothing: the file can't be read
    const char* os;
  };
  // The key must start its line, and the first such line decides. Double quotes at either end all
  // go, not just one pair: the third case loses two in front and three behind. An empty value
  // stays empty; only a missing line or file gives "linux".
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Alpine Linux v3.19\r\n", "Alpine Linux v3.19"},
      {"PRETTY_NAME=\"\"a 'b' \"c\"\"\"\n", "a 'b' \"c"},  // only the outer quotes go
      {"PRETTY_NAME=\n", ""},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
      {" PRETTY_NAME=indented\nNAME=x\n", "linux"},
      {"", "linux"},
      {std::nullopt, "linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_from_release(c.text), c.os) << c.text.value_or("<none>");
}

TEST_F(HostInfoTest, ProgramsOnTheSearchPathAreRegularFiles) {
  // put() gives no execute permission, so being a regular file is enough to be found.
  put("/a/ffprobe", "");
  // A name with ".exe" counts too: searching c and then b finds ffmpeg only through this file.
  put("/b/ffmpeg.exe", "");
  fs::create_directories(root_ + "/c/ffmpeg");  // a folder does not count
  fs::create_directories(root_ + "/d");
  fs::create_symlink(root_ + "/a/ffprobe", root_ + "/d/ffmpeg");
  const std::string a = root_ + "/a", b = root_ + "/b", c = root_ + "/c", d = root_ + "/d/";
  struct Case {
    std::string path;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {a, "ffprobe", true},        {a, "ffmpeg", false},   {c + ":" + b, "ffmpeg", true},
      {c, "ffmpeg", false},        {d, "ffmpeg", true},  // a link to a regular file counts
      {"::" + c, "ffmpeg", false}, {"", "ffprobe", false},
  };
  for (const auto& t : cases) EXPECT_EQ(is_on_search_path(t.path.c_str(), t.name), t.found) << t.path << " " << t.name;
  // getenv gives null for an unset variable; the lookup then finds nothing.
  EXPECT_FALSE(is_on_search_path(nullptr, "ffprobe"));

  // An empty piece is the working folder.
  fs::path before = fs::current_path();
  fs::current_path(a);
  EXPECT_TRUE(is_on_search_path("/nowhere:", "ffprobe"));
  // The working folder belongs to the whole process, so it is put back before TearDown removes the
  // folder.
  fs::current_path(before);
}

TEST_F(HostInfoTest, HostFilesUnderTheRootOrTheirFallbacks) {
  // Nothing is planted yet, so this shows the fallbacks; without cgroup files the processor count
  // is the affinity count.
  HostInfo empty = collect_host_info();
  EXPECT_EQ(empty.hostname, std::nullopt);
  EXPECT_EQ(empty.os, "linux");
  EXPECT_EQ(empty.arch, "x86_64");
  EXPECT_EQ(empty.cpus, affinity_count());
  EXPECT_EQ(empty.load, std::nullopt);
  EXPECT_EQ(empty.memory_total_bytes, std::nullopt);
  EXPECT_EQ(empty.memory_available_bytes, std::nullopt);
  EXPECT_FALSE(empty.gpu);

  put("/etc/hostname", "  nas-01\n");
  put("/etc/os-release", "PRETTY_NAME=\"Test OS 1\"\n");
  put("/proc/loadavg", "0.52 0.58 0.59 1/2 3\n");
  // Without a MemAvailable line only that member stays null; the total is still filled.
  put("/proc/meminfo", "MemTotal: 2048 kB\n");
  put("/dev/dri/card0", "");
  HostInfo filled = collect_host_info();
  EXPECT_EQ(filled.hostname, std::optional<std::string>("nas-01"));
  EXPECT_EQ(filled.os, "Test OS 1");
  EXPECT_EQ(filled.load, (std::array<double, 3>{0.52, 0.58, 0.59}));
  EXPECT_EQ(filled.memory_total_bytes, std::optional<uint64_t>(2048 * 1024));
  EXPECT_EQ(filled.memory_available_bytes, std::nullopt);
  EXPECT_FALSE(filled.gpu);  // card0 is no render node
  put("/dev/dri/renderD128", "");
  EXPECT_TRUE(collect_host_info().gpu);

  // HOSTNAME wins over the file; set but blank, it gives null without the file.
  ::setenv("HOSTNAME", " den ", 1);
  EXPECT_EQ(collect_host_info().hostname, std::optional<std::string>("den"));
  ::setenv("HOSTNAME", " \t", 1);
  // /etc/hostname still holds nas-01 here, so a blank variable is not passed over in favour of the
  // file.
  EXPECT_EQ(collect_host_info().hostname, std::nullopt);
  ::unsetenv("HOSTNAME");
  put("/etc/hostname", "\n");
  EXPECT_EQ(collect_host_info().hostname, std::nullopt);
}

TEST_F(HostInfoTest, ProcessorsHonourTheCgroupQuota) {
  const uint64_t affinity = affinity_count();
  // cgroup v2: the group's own limit and its parent's; the smaller counts.
  put("/proc/self/cgroup", "0::/box/app\n");
  // The fields are quota and period; "max" sets no limit, so the affinity count stands.
  put("/sys/fs/cgroup/box/app/cpu.max", "max 100000\n");
  EXPECT_EQ(collect_host_info().cpus, affinity);
  put("/sys/fs/cgroup/box/cpu.max", "150000 100000\n");
  EXPECT_EQ(collect_host_info().cpus, 1u);  // 1.5 CPUs are one whole CPU
  // Lifting the parent's limit leaves the group's own to decide: 10000 / 100000 is 0.1, raised to
  // one.
  put("/sys/fs/cgroup/box/cpu.max", "max 100000\n");
  put("/sys/fs/cgroup/box/app/cpu.max", "10000 100000\n");
  EXPECT_EQ(collect_host_info().cpus, 1u);  // never below one

  // cgroup v1, the cpu controller.
  fs::remove_all(root_ + "/sys");
  // The line that lists the cpu controller gives both the folder "cpu,cpuacct" and the group path
  // /job. The /sys tree was removed just before, so no cpu.max of the first half is left to count.
  put("/proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/job\n0::/\n");
  // In cgroup v1 a quota of -1 means no limit.
  put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  put("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(collect_host_info().cpus, affinity);
  // The quota equals the period, which makes one processor.
  put("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n");
  EXPECT_EQ(collect_host_info().cpus, 1u);
}

TEST(HostInfoJsonTest, MembersInOrderWithNulls) {
  HostInfo host;
  host.hostname = "nas";
  host.os = "Debian GNU/Linux 12 (bookworm)";
  host.arch = "x86_64";
  host.cpus = 4;
  // JSON has no infinity, so this last number is written as null, while the whole number 2 comes
  // out as 2.0.
  host.load = std::array<double, 3>{0.5, 2, std::numeric_limits<double>::infinity()};
  host.memory_total_bytes = 1024;
  host.ffmpeg = true;
  json::Value object = json::Value::object();
  write_host_info(object, host);
  // Comparing the text rather than parsed values also fixes the order of the members.
  EXPECT_EQ(json::write(object).value(),
            R"j({"host":{"hostname":"nas","os":"Debian GNU/Linux 12 (bookworm)","arch":"x86_64","cpus":4,)j"
            R"j("load":[0.5,2.0,null],"memory_total_bytes":1024,"memory_available_bytes":null,"ffmpeg":true,)j"
            R"j("gpu":false}})j");

  // Members left unset are written as null instead of being left out, and cpus starts at 1.
  HostInfo bare;
  bare.os = "linux";
  bare.arch = "x86_64";
  json::Value other = json::Value::object();
  write_host_info(other, bare);
  EXPECT_EQ(json::write(other).value(),
            R"j({"host":{"hostname":null,"os":"linux","arch":"x86_64","cpus":1,"load":null,)j"
            R"j("memory_total_bytes":null,"memory_available_bytes":null,"ffmpeg":false,"gpu":false}})j");
}

}  // namespace
}  // namespace quillmar::system
