#include "core/blocking_pool.h"

#include <chrono>

namespace quillmar {

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || live_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  ++live_;
  // Detached: a thread that ends after idling must not leave a handle behind.
  std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  if (--live_ == 0) all_ended_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  all_ended_.wait(lock, [this] { return live_ == 0; });
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace quillmar
