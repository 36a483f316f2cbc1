#include "system/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillmar::system {
namespace {

namespace fs = std::filesystem;

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-own-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    data_ = base_ / "data";
    fs::create_directories(data_ / "nested");
    fs::create_directories(base_ / "films");
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(data_ / "quillmar.db") << "secret";
    std::ofstream(data_ / "nested" / "inside.mkv") << "inside";
    std::ofstream(base_ / "elsewhere" / "film.mkv") << "film";
    fs::create_symlink(data_ / "quillmar.db", films("db.mkv"));
    fs::create_symlink(data_ / "nested" / "inside.mkv", films("nested.mkv"));
    fs::create_symlink(data_, films("data"));
    fs::create_symlink(films("db.mkv"), films("chain.mkv"));
    fs::create_hard_link(data_ / "quillmar.db", films("hard.mkv"));
    fs::create_symlink(base_ / "elsewhere" / "film.mkv", films("linked.mkv"));
    fs::create_symlink(base_ / "nowhere.mkv", films("dangling.mkv"));
    std::ofstream(films("plain.mkv")) << "plain";
    // The data directory given the way the server was told, through a link.
    fs::create_directory_symlink(data_, base_ / "data-link");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  std::string films(const std::string& name) const { return (base_ / "films" / name).string(); }

  fs::path base_, data_;
};

TEST_F(OwnFilesTest, PathsAndDescriptorsIntoTheDataDirectoryAreRefused) {
  struct Case {
    std::string name;
    bool inside;
    int open_error;  // of open_outside_data_dir and stat_outside_data_dir; 0 for a file
  } cases[] = {
      {"db.mkv", true, ENOENT},    {"nested.mkv", true, ENOENT},   {"data/quillmar.db", true, ENOENT},
      {"chain.mkv", true, ENOENT}, {"hard.mkv", true, ENOENT},     {"linked.mkv", false, 0},
      {"plain.mkv", false, 0},     {"dangling.mkv", true, ENOENT}, {"data", true, ENOENT},
  };
  for (const std::string& data_dir :
       {data_.string(), (base_ / "data-link").string(), (base_ / "data-link/").string()}) {
    for (const Case& c : cases) {
      EXPECT_EQ(resolves_into_data_dir(data_dir, films(c.name)), c.inside) << data_dir << " " << c.name;
      FileResult<UniqueFd> fd = open_outside_data_dir(data_dir, films(c.name), O_RDONLY | O_NONBLOCK);
      FileResult<struct stat> st = stat_outside_data_dir(data_dir, films(c.name));
      if (c.open_error == 0) {
        ASSERT_TRUE(fd) << c.name;
        char buf[8] = {};
        EXPECT_GT(::read((*fd).get(), buf, sizeof buf), 0) << c.name;
        EXPECT_EQ(::fcntl((*fd).get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        ASSERT_TRUE(st) << c.name;
        EXPECT_TRUE(S_ISREG((*st).st_mode)) << c.name;
      } else {
        ASSERT_FALSE(fd) << data_dir << " " << c.name;
        EXPECT_EQ(fd.error().errnum, c.open_error) << data_dir << " " << c.name;
        ASSERT_FALSE(st) << data_dir << " " << c.name;
        EXPECT_EQ(st.error().errnum, c.open_error) << data_dir << " " << c.name;
      }
    }
  }
}

// Whether another process finds `path` write-locked.
bool locked_elsewhere(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    ::fcntl(fd, F_GETLK, &probe);
    ::_exit(probe.l_type != F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A write lock on the database, as the live connection holds one; the
// descriptor, or -1.
int lock_database(const std::string& db) {
  const int held = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  if (held < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(held, F_SETLK, &lock) != 0) {
    ::close(held);
    return -1;
  }
  return held;
}

// The database's POSIX locks belong to the process: closing any descriptor
// that was opened on the file drops them. Refusing a link to it must not.
TEST_F(OwnFilesTest, RefusingALinkToTheDatabaseKeepsItsLocks) {
  const std::string db = (data_ / "quillmar.db").string();
  const int held = lock_database(db);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(locked_elsewhere(db));

  for (const char* name : {"db.mkv", "hard.mkv", "chain.mkv"}) {
    EXPECT_TRUE(resolves_into_data_dir(data_.string(), films(name)));
    FileResult<UniqueFd> opened = open_outside_data_dir(data_.string(), films(name), O_RDONLY);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().errnum, ENOENT) << name;
    EXPECT_TRUE(locked_elsewhere(db)) << name;
    EXPECT_FALSE(stat_outside_data_dir(data_.string(), films(name))) << name;
    EXPECT_TRUE(locked_elsewhere(db)) << name;
  }
  ::close(held);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Asked again and again for a link to the database, the check keeps
// refusing it, never drops the locks and holds no descriptor afterwards; a
// file outside is still opened, with its fstat.
TEST_F(OwnFilesTest, RefusalsAsOftenAsAskedKeepLocksAndHoldNoDescriptor) {
  const std::string db = (data_ / "quillmar.db").string();
  const int held = lock_database(db);
  ASSERT_GE(held, 0);

  const size_t before = open_descriptors();
  for (int i = 0; i < 300; ++i) {
    const std::string name = films(i % 2 == 0 ? "db.mkv" : "hard.mkv");
    FileResult<UniqueFd> opened = open_outside_data_dir(data_.string(), name, O_RDONLY);
    ASSERT_FALSE(opened) << i;
    ASSERT_EQ(opened.error().errnum, ENOENT) << i;
    ASSERT_FALSE(stat_outside_data_dir(data_.string(), name)) << i;
  }
  EXPECT_TRUE(locked_elsewhere(db));
  EXPECT_EQ(open_descriptors(), before);

  struct stat st {};
  {
    FileResult<UniqueFd> fd = open_outside_data_dir(data_.string(), films("linked.mkv"), O_RDONLY, st);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
  }
  // Described without being opened: nothing stays open afterwards.
  FileResult<struct stat> described = stat_outside_data_dir(data_.string(), films("linked.mkv"));
  ASSERT_TRUE(described);
  EXPECT_TRUE(same_file_version(*described, st));
  EXPECT_EQ(open_descriptors(), before);
  FileResult<UniqueFd> refused = open_outside_data_dir(data_.string(), films("db.mkv"), O_RDONLY, st);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnum, ENOENT);
  EXPECT_TRUE(locked_elsewhere(db));
  ::close(held);
}

// A described file is opened again without the checks only while its path
// still names that very file: a link turned to the database since, a file
// replaced or rewritten, or one gone, is not opened.
TEST_F(OwnFilesTest, ADescribedFileReopensOnlyWhileItIsThatFile) {
  const std::string link = films("linked.mkv");
  auto described = stat_outside_data_dir(data_.string(), link);
  ASSERT_TRUE(described);
  const struct stat was = *described;

  auto same = reopen_checked_file(link, was, O_RDONLY);
  ASSERT_TRUE(same);
  char got[4] = {};
  EXPECT_EQ(::pread(same->get(), got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "film");

  fs::remove(link);
  fs::create_symlink(data_ / "quillmar.db", link);
  auto turned = reopen_checked_file(link, was, O_RDONLY);
  ASSERT_FALSE(turned);
  EXPECT_EQ(turned.error().errnum, ESTALE);

  fs::remove(link);
  fs::create_symlink(base_ / "elsewhere" / "film.mkv", link);
  std::ofstream(base_ / "elsewhere" / "film.mkv", std::ios::app) << " more";
  auto rewritten = reopen_checked_file(link, was, O_RDONLY);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().errnum, ESTALE);

  fs::remove(base_ / "elsewhere" / "film.mkv");
  auto gone = reopen_checked_file(link, was, O_RDONLY);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errnum, ENOENT);
}

// A file's version is its device, inode, size and modification time: a
// change to any of them is another version, and the rest is not looked at.
TEST(SameFileVersionTest, DeviceInodeSizeAndModificationTimeMakeTheVersion) {
  struct stat was {};
  was.st_dev = 1;
  was.st_ino = 2;
  was.st_size = 3;
  was.st_mtim = {4, 5};
  was.st_mode = S_IFREG | 0644;
  struct Case {
    const char* what;
    void (*change)(struct stat&);
    bool same;
  } cases[] = {
      {"nothing", [](struct stat&) {}, true},
      {"the mode", [](struct stat& s) { s.st_mode = S_IFREG | 0600; }, true},
      {"the access time",
       [](struct stat& s) {
         s.st_atim = {9, 9};
       },
       true},
      {"the device", [](struct stat& s) { s.st_dev = 7; }, false},
      {"the inode", [](struct stat& s) { s.st_ino = 7; }, false},
      {"the size", [](struct stat& s) { s.st_size = 7; }, false},
      {"the modification second", [](struct stat& s) { s.st_mtim.tv_sec = 7; }, false},
      {"the modification nanosecond", [](struct stat& s) { s.st_mtim.tv_nsec = 7; }, false},
  };
  for (const Case& c : cases) {
    struct stat now = was;
    c.change(now);
    EXPECT_EQ(same_file_version(was, now), c.same) << c.what;
  }
}

}  // namespace
}  // namespace quillmar::system
