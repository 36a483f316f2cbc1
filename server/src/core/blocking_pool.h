// The pool for blocking work (file system, name resolution, the database,
// scans, the account service), in lanes: each lane has its own queue and at
// most its own number of threads, so a burst of one kind of work (a scan
// holding its threads for minutes, sections queued on the database mutex)
// can't keep another kind waiting. Within a lane jobs start in the order they
// were queued. A job goes to the thread of its lane that became idle last,
// whose stack and caches are still warm and which is likeliest still on a
// running CPU, so that a steady trickle of jobs keeps to few threads rather
// than waking every idle one in turn. Threads are made when a job finds no
// idle thread of its lane, up to the lane's limit; an idle thread ends after
// ten seconds without work. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/task.h"

namespace quillmar {

class BlockingPool {
 public:
  using Limits = std::array<size_t, BLOCKING_LANES>;

  // The most threads of each lane, indexed by BlockingLane; at least one each.
  explicit BlockingPool(const Limits& limits);
  // Every lane limited to `max_threads`.
  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` in `lane`; it runs on a thread of that lane. `then`, when
  // given, runs on that thread right after `job`, at the point where the
  // thread takes its next job or waits for one: a job queued in answer to
  // `then` (by a task it resumes) finds that thread instead of starting
  // another, so back-to-back sections of one task keep to one thread. `then`
  // runs without the lane's lock, once that thread counts as idle (or before
  // it takes the next queued job); it should only hand off (post a
  // completion), never wait.
  void submit(std::function<void()> job, BlockingLane lane = BlockingLane::Quick, std::function<void()> then = {});

  // Lets every queued and running job finish, then ends the threads.
  void shutdown();

  // Threads alive, in all lanes or in one.
  size_t thread_count() const;
  size_t thread_count(BlockingLane lane) const;

  // The limits for a machine of `cpus` CPUs: enough quick threads to keep
  // the disk busy while some wait on it, two for the database (its mutex
  // lets one section run at a time; the second takes the next one's hand-off),
  // one long job per CPU, and READ_LANE_THREADS readers.
  static Limits limits_for(size_t cpus);

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> then;
  };
  // Where one thread waits for work. Slots live as long as the pool, so a
  // wake sent after the lane's lock was let go never reaches a thread that
  // has ended: at worst it wakes the slot's next thread for nothing.
  struct Slot {
    std::condition_variable cv;
    bool woken = false;  // given a job by submit
  };
  struct Lane {
    size_t limit = 1;
    mutable std::mutex mu;
    std::deque<Job> jobs;
    std::deque<Slot> slots;         // every slot made; never shrinks
    std::vector<Slot*> free_slots;  // slots of ended threads
    std::vector<Slot*> idle;        // waiting threads, the last to wait on top
    size_t live = 0;
  };
  void worker(Lane& lane, Slot& slot);
  Lane& lane(BlockingLane which) { return lanes_[static_cast<size_t>(which)]; }

  std::array<Lane, BLOCKING_LANES> lanes_;
  // Guards `live_`; each lane's own mutex guards the rest.
  mutable std::mutex mu_;
  std::condition_variable all_ended_;
  size_t live_ = 0;
  // Set once by shutdown, then read by the threads under their lane's lock.
  std::atomic<bool> stopping_{false};
};

}  // namespace quillmar
