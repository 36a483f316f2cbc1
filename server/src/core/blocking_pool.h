// The pool for blocking work (file system, name resolution, scans, the
// account service). Threads are made when a job finds no idle thread, up to a
// limit; an idle thread ends after ten seconds without work. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillmar {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it runs on a pool thread.
  void submit(std::function<void()> job);

  // Lets every queued and running job finish, then ends the threads.
  void shutdown();

  size_t thread_count() const;

 private:
  void worker();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::condition_variable all_ended_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace quillmar
