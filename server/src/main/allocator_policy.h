// The process's allocator policy, applied once at start-up: how glibc's
// malloc is set, and when memory freed by a burst of work goes back to the
// system. Each part, with the figure that keeps it, is in
// allocator_policy.cpp; nothing else in the server sets or trims the heap.
//
// Threads: `apply` runs on the main thread before the runtime starts. The
// trimmer has one thread of its own, which allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmar::allocator_policy {

// How long the process must go without a burst of frees before their memory
// goes back: answers that follow each other closely reuse what the last
// one freed instead of mapping and faulting it in again.
inline constexpr std::chrono::milliseconds QUIET_SPELL{2000};

// Sets malloc's options and installs the process's trimmer as the handler
// of heap_release.
void apply();

// Once `quiet_spell` has passed since the last `freed_in_bulk` it was told
// of, gives the answer pool's idle pieces beyond its reserve back, then the
// free pages of every malloc heap. A later signal during the spell restarts
// it.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds quiet_spell);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Starts (or restarts) the quiet spell; returns at once.
  void freed_in_bulk();

 private:
  void run(std::stop_token stop);

  const std::chrono::milliseconds quiet_spell_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool wanted_ = false;
  std::chrono::steady_clock::time_point last_signal_;
  std::jthread thread_;  // last: it starts once the rest is set up
};

}  // namespace quillmar::allocator_policy
