#include "core/blocking_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quillmar {

BlockingPool::BlockingPool(const Limits& limits) {
  for (size_t i = 0; i < BLOCKING_LANES; ++i) lanes_[i].limit = std::max<size_t>(limits[i], 1);
}

BlockingPool::BlockingPool(size_t max_threads) {
  for (auto& l : lanes_) l.limit = std::max<size_t>(max_threads, 1);
}

BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool::Limits BlockingPool::limits_for(size_t cpus) {
  cpus = std::max<size_t>(cpus, 1);
  Limits limits{};
  // At most 28: the read sections run in a lane of their own beside it.
  limits[static_cast<size_t>(BlockingLane::Quick)] = std::clamp<size_t>(2 * cpus, 4, 28);
  limits[static_cast<size_t>(BlockingLane::Database)] = 2;
  limits[static_cast<size_t>(BlockingLane::Long)] = std::clamp<size_t>(cpus, 2, 16);
  limits[static_cast<size_t>(BlockingLane::Read)] = READ_LANE_THREADS;
  return limits;
}

void BlockingPool::submit(std::function<void()> job, BlockingLane which, std::function<void()> then) {
  Lane& l = lane(which);
  Slot* wake = nullptr;
  {
    std::lock_guard lock(l.mu);
    l.jobs.push_back(Job{std::move(job), std::move(then)});
    if (!l.idle.empty()) {
      wake = l.idle.back();
      l.idle.pop_back();
      wake->woken = true;
    } else if (l.live < l.limit) {
      {
        std::lock_guard all(mu_);
        ++live_;
      }
      ++l.live;
      Slot* slot = nullptr;
      if (l.free_slots.empty()) {
        slot = &l.slots.emplace_back();
      } else {
        slot = l.free_slots.back();
        l.free_slots.pop_back();
      }
      // Detached: a thread that ends after idling must not leave a handle behind.
      std::thread([this, &l, slot] { worker(l, *slot); }).detach();
      return;
    }
  }
  // Woken after the lock is let go: a thread woken while it is held would
  // only wait for it again, two more system calls on every hand-off.
  if (wake != nullptr) wake->cv.notify_one();
}

void BlockingPool::worker(Lane& l, Slot& slot) {
  std::unique_lock lock(l.mu);
  // The last job's `then`, run without the lock once this thread counts as
  // idle, or before it takes the next job.
  std::function<void()> then;
  auto run_then = [&] {
    lock.unlock();
    then();
    then = nullptr;
    lock.lock();
  };
  auto stopping = [this] { return stopping_.load(std::memory_order_relaxed); };
  while (true) {
    if (l.jobs.empty() && !stopping()) {
      slot.woken = false;
      l.idle.push_back(&slot);
      // On top of the idle threads first: a submit in answer to `then`
      // finds this thread.
      if (then) run_then();
      slot.cv.wait_for(lock, std::chrono::seconds(10), [&] { return slot.woken || stopping(); });
      if (slot.woken) continue;
      // Not handed a job: out of the idle threads, and ended when there is
      // still nothing to do (idle too long, or the pool stopping).
      l.idle.erase(std::find(l.idle.begin(), l.idle.end(), &slot));
      if (l.jobs.empty()) break;
      continue;
    }
    if (then) {
      run_then();
      continue;  // the queue may have changed meanwhile
    }
    if (l.jobs.empty()) break;  // stopping, and nothing left to do
    Job job = std::move(l.jobs.front());
    l.jobs.pop_front();
    lock.unlock();
    job.run();
    job.run = nullptr;  // what the job holds goes before the thread can end
    then = std::move(job.then);
    lock.lock();
  }
  --l.live;
  l.free_slots.push_back(&slot);
  lock.unlock();
  std::lock_guard all(mu_);
  if (--live_ == 0) all_ended_.notify_all();
}

void BlockingPool::shutdown() {
  // Read under each lane's lock by its threads, whose wakes follow here
  // under that lock: no thread misses it between its check and its wait.
  stopping_.store(true, std::memory_order_relaxed);
  for (auto& l : lanes_) {
    std::lock_guard lock(l.mu);
    for (Slot* slot : l.idle) slot->cv.notify_one();
  }
  std::unique_lock all(mu_);
  all_ended_.wait(all, [this] { return live_ == 0; });
}

size_t BlockingPool::thread_count() const {
  std::lock_guard all(mu_);
  return live_;
}

size_t BlockingPool::thread_count(BlockingLane which) const {
  const Lane& l = lanes_[static_cast<size_t>(which)];
  std::lock_guard lock(l.mu);
  return l.live;
}

}  // namespace quillmar
