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
    int open_error;  // of open_outside_data_dir; 0 for a descriptor
  } cases[] = {
      {"db.mkv", true, ENOENT},         {"nested.mkv", true, ENOENT},   {"data/quillmar.db", true, ENOENT},
      {"chain.mkv", true, ENOENT},      {"hard.mkv", true, ENOENT},     {"linked.mkv", false, 0},
      {"plain.mkv", false, 0},          {"dangling.mkv", true, ENOENT}, {"data", true, ENOENT},
  };
  for (const std::string& data_dir : {data_.string(), (base_ / "data-link").string(), (base_ / "data-link/").string()}) {
    for (const Case& c : cases) {
      EXPECT_EQ(resolves_into_data_dir(data_dir, films(c.name)), c.inside) << data_dir << " " << c.name;
      const int fd = open_outside_data_dir(data_dir, films(c.name), O_RDONLY | O_NONBLOCK);
      if (c.open_error == 0) {
        ASSERT_GE(fd, 0) << c.name;
        char buf[8] = {};
        EXPECT_GT(::read(fd, buf, sizeof buf), 0) << c.name;
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        ::close(fd);
      } else {
        EXPECT_EQ(fd, -c.open_error) << data_dir << " " << c.name;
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
    EXPECT_EQ(open_outside_data_dir(data_.string(), films(name), O_RDONLY), -ENOENT);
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
    ASSERT_EQ(open_outside_data_dir(data_.string(), films(i % 2 == 0 ? "db.mkv" : "hard.mkv"), O_RDONLY), -ENOENT)
        << i;
  }
  EXPECT_TRUE(locked_elsewhere(db));
  EXPECT_EQ(open_descriptors(), before);

  struct stat st {};
  const int fd = open_outside_data_dir(data_.string(), films("linked.mkv"), O_RDONLY, st);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);
  ::close(fd);
  EXPECT_EQ(open_outside_data_dir(data_.string(), films("db.mkv"), O_RDONLY, st), -ENOENT);
  EXPECT_TRUE(locked_elsewhere(db));
  ::close(held);
}

}  // namespace
}  // namespace quillmar::system
