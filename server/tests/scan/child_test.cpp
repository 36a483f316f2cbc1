/*
 * Runs real shell scripts and programs through run_child and checks what comes back: the exit
 * result, the captured output, the cut-off flag or the error text. The sh helper wraps a script
 * and fills in a time limit and an output limit. Two tests have the script write a process id to a
 * file in the temporary folder, so that after the call they can look that process up and see that
 * it is gone.
 */
#include "scan/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace quillmar::scan {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The default of 1024 * 1024 bytes is what the output limit test counts against, as it passes only
// a time.
Result<ChildExit> sh(const std::string& script, std::chrono::milliseconds limit = 10s,
                     size_t output_limit = 1024 * 1024) {
  return run_child({"sh", "-c", script}, limit, output_limit);
}

TEST(RunChildTest, ExitStatusAndOutput) {
  struct Case {
    const char* script;
    bool succeeded;
    std::string_view out;
  } cases[] = {
      {"printf 'a\\0b'; echo noise >&2", true, "a\0b"sv},
      {"echo out; exit 3", false, "out\n"},
      {"kill -9 $$", false, ""},
      // Standard input is empty, not the server's.
      {"cat; echo end", true, "end\n"},
  };
  for (const Case& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().to_string();
    EXPECT_EQ(r->succeeded, c.succeeded) << c.script;
    EXPECT_EQ(r->stdout_text, c.out) << c.script;
  }
}

TEST(RunChildTest, SigpipeIsBackAtItsDefaultWhenTheServerIgnoresIt) {
  struct sigaction ignore {
  }, previous{};
  // An ignored signal stays ignored across exec, unlike a handled one, so without a reset in the
  // child grep would show SIGPIPE in its own mask.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto r = run_child({"grep", "^SigIgn:", "/proc/self/status"}, 10s);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(r.ok());
  // "SigIgn:" is 7 characters, so the search starts right behind it and skips the tab before the
  // hexadecimal mask. Signal n is bit n - 1: SIGPIPE, 13 on Linux, is 0x1000.
  const std::string mask = r->stdout_text.substr(r->stdout_text.find_first_not_of(" \t", 7));
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r->stdout_text;
}

TEST(RunChildTest, LargeOutputOnBothPipesDoesNotStall) {
  // Both streams exceed what a pipe holds by default, so reading one to its end before the other
  // would leave the program blocked. Only standard output is kept: 3000000 + 5 bytes.
  auto r = sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 5 /dev/zero", 10s, SIZE_MAX);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->succeeded);
  EXPECT_EQ(r->stdout_text.size(), 3000005u);
}

TEST(RunChildTest, AMissingProgramIsAnError) {
  auto r = run_child({"quillmar-no-such-program"}, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "can't run quillmar-no-such-program: No such file or directory (os error 2)");
}

TEST(RunChildTest, AHungProgramAndWhatItStartedAreKilledAtTheLimit) {
  const auto pid_file = std::string(::testing::TempDir()) + "/qm-child-grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  // The script's own child holds the pipes open; it must die with the group.
  auto r = sh("sleep 600 & echo $! > '" + pid_file + "'; wait", 1500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The limit of 1500 ms is reported in whole seconds, rounded down.
  EXPECT_EQ(r.error().to_string(), "sh took longer than 1 s");
  EXPECT_LT(took, 30s);

  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  std::filesystem::remove(pid_file);
  ASSERT_GT(grandchild, 0);
  // Killed but perhaps not yet reaped by init: gone or a zombie.
  bool gone = false;
  // Up to 500 waits of 10 ms, so about 5 s for the kill to show. A stat file that can't be read
  // means the process is gone.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(RunChildTest, OutputPastItsLimitKillsAndReapsTheProgram) {
  const auto pid_file = std::string(::testing::TempDir()) + "/qm-child-chatty.pid";
  struct Case {
    size_t printed;
    bool cut_off;
  } cases[] = {
      {1024 * 1024, false},  // exactly the limit is kept
      {1024 * 1024 + 1, true},
      {3'000'000, true},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // The sleep shows the program was ended, not waited for.
    auto r = sh("echo $$ > '" + pid_file + "'; head -c " + std::to_string(c.printed) + " /dev/zero; [ " +
                    (c.cut_off ? "1" : "0") + " = 1 ] && sleep 600; exit 0",
                20s);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.printed;
    EXPECT_EQ(r->output_cut_off, c.cut_off) << c.printed;
    EXPECT_EQ(r->succeeded, !c.cut_off) << c.printed;
    EXPECT_EQ(r->stdout_text.size(), c.cut_off ? 0 : c.printed) << c.printed;
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    std::filesystem::remove(pid_file);
    // A pid of 0 would make kill address the test's own process group and succeed, so an unread
    // file has to stop the test here.
    ASSERT_GT(pid, 0);
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1) << c.printed;
    EXPECT_EQ(errno, ESRCH) << c.printed;
  }
}

// Both pipes reach their end while the shell lives on, so the end of output can't stand for the
// end of the program: the time limit has to cover the wait for its exit too.
TEST(RunChildTest, AProgramThatClosesItsOutputAndHangsIsKilledToo) {
  auto r = sh("exec >/dev/null 2>&1; sleep 600", 1000ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "sh took longer than 1 s");
}

}  // namespace
}  // namespace quillmar::scan
