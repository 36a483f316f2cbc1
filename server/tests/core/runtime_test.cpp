#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "core/blocking_pool.h"

namespace quillmar::runtime {
namespace {

TEST(RuntimeTest, CpuQuota) {
  EXPECT_EQ(cpus_from_quota("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpus_from_quota("200000 100000\n"), 2u);
  EXPECT_EQ(cpus_from_quota("50000 100000"), 1u);
  EXPECT_EQ(cpus_from_quota("-1 100000"), std::nullopt);
  EXPECT_TRUE(available_cpus().has_value());
}

TEST(RuntimeTest, WorkerCountVariable) {
  struct Case {
    const char* value;
    std::optional<size_t> count;  // nothing: refused
  };
  const Case cases[] = {{"4", 4},
                        {"+4", 4},
                        {"0", std::nullopt},
                        {"-1", std::nullopt},
                        {"four", std::nullopt},
                        {" 4", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    setenv("QUILLMAR_WORKER_THREADS", c.value, 1);
    auto r = worker_threads_from_env();
    if (c.count) {
      ASSERT_TRUE(r.ok()) << c.value;
      EXPECT_EQ(r.value(), c.count);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_NE(r.error().message().find("QUILLMAR_WORKER_THREADS"), std::string::npos);
    }
  }
  unsetenv("QUILLMAR_WORKER_THREADS");
  auto unset = worker_threads_from_env();
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset.value(), std::nullopt);
}

Task<Status> blocking_main() {
  int answer = co_await run_blocking([] { return 41 + 1; });
  if (answer != 42) co_return Error("wrong answer");
  co_await sleep_for(std::chrono::milliseconds(1));
  co_return Error("done");
}

TEST(RuntimeTest, RunsMainWithBlockingWork) {
  Status s = run(2, &blocking_main);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "done");
}

TEST(BlockingPoolTest, ShutdownWaitsForEveryJob) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(3);
    for (int i = 0; i < 20; ++i) pool.submit([&done] { done.fetch_add(1); });
    EXPECT_LE(pool.thread_count(), 3u);
    pool.shutdown();
  }
  EXPECT_EQ(done.load(), 20);
}

// A burst of long jobs that fills its lane holds up neither quick jobs nor
// database sections, and no lane grows past its limit.
TEST(BlockingPoolTest, LanesAreBoundedAndApart) {
  BlockingPool::Limits limits{};
  limits[static_cast<size_t>(BlockingLane::Quick)] = 2;
  limits[static_cast<size_t>(BlockingLane::Database)] = 1;
  limits[static_cast<size_t>(BlockingLane::Long)] = 2;
  BlockingPool pool(limits);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int quick_done = 0;
  for (int i = 0; i < 10; ++i) {
    pool.submit(
        [&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        },
        BlockingLane::Long);
  }
  for (auto lane : {BlockingLane::Quick, BlockingLane::Database, BlockingLane::Quick}) {
    pool.submit(
        [&] {
          std::lock_guard lock(mu);
          ++quick_done;
          cv.notify_all();
        },
        lane);
  }
  {
    std::unique_lock lock(mu);
    // Only the other lanes can get here: every long job waits for `release`.
    cv.wait(lock, [&] { return quick_done == 3; });
    EXPECT_EQ(pool.thread_count(BlockingLane::Long), 2u);
    release = true;
    cv.notify_all();
  }
  pool.shutdown();
  EXPECT_LE(pool.thread_count(BlockingLane::Quick), 2u);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Each job is queued in answer to the previous one's `then`, as a task resumed
// by it queues its next section: they all run on one thread, even when the
// thread is slow to tidy up after `then` (here its captures take a while to
// go), since it counts as free from `then` on.
TEST(BlockingPoolTest, AJobQueuedAfterThenTakesTheSameThread) {
  struct SlowToGo {
    ~SlowToGo() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
  };
  BlockingPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::set<std::thread::id> threads;
  for (int i = 1; i <= 30; ++i) {
    pool.submit(
        [&] {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        },
        BlockingLane::Database,
        [&, slow = std::make_shared<SlowToGo>()] {
          std::lock_guard lock(mu);
          ++finished;
          cv.notify_all();
        });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == i; });
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.thread_count(BlockingLane::Database), 1u);
  pool.shutdown();
}

// Of two idle threads the one that went idle last takes the next job (the
// other, idle longer, would be the one a plain condition variable wakes).
TEST(BlockingPoolTest, AJobGoesToTheThreadIdleLast) {
  BlockingPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  bool release[2] = {false, false};
  std::thread::id ran[2];
  int started = 0;
  int ended = 0;
  const auto count_end = [&] {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  };
  for (int i = 0; i < 2; ++i) {
    pool.submit(
        [&, i] {
          std::unique_lock lock(mu);
          ran[i] = std::this_thread::get_id();
          ++started;
          cv.notify_all();
          cv.wait(lock, [&] { return release[i]; });
        },
        BlockingLane::Quick, count_end);
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 2; });
  }
  ASSERT_NE(ran[0], ran[1]);
  // Job 1's thread goes idle first, then job 0's; each counts as idle from
  // its `then` on.
  for (int i : {1, 0}) {
    std::unique_lock lock(mu);
    release[i] = true;
    cv.notify_all();
    cv.wait(lock, [&] { return ended == (i == 1 ? 1 : 2); });
  }
  std::thread::id next;
  pool.submit(
      [&] {
        std::lock_guard lock(mu);
        next = std::this_thread::get_id();
      },
      BlockingLane::Quick, count_end);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended == 3; });
  }
  EXPECT_EQ(next, ran[0]);
  EXPECT_EQ(pool.thread_count(BlockingLane::Quick), 2u);
  pool.shutdown();
}

TEST(BlockingPoolTest, LimitsFitTheMachine) {
  for (size_t cpus : {1u, 4u, 8u, 64u, 512u}) {
    const auto limits = BlockingPool::limits_for(cpus);
    size_t total = 0;
    for (size_t n : limits) {
      EXPECT_GE(n, 1u) << cpus;
      total += n;
    }
    EXPECT_LE(total, 2 * cpus + 20) << cpus;
    EXPECT_LE(total, 50u) << cpus;
  }
}

}  // namespace
}  // namespace quillmar::runtime
