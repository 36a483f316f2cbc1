// The process's allocator policy, applied once at start-up: how glibc's
// malloc is set, and when memory freed by a burst of work goes back to the
// system. Each part, with the figure that keeps it, is in
// allocator_policy.cpp; nothing else in the server sets or trims the heap.
// Its other half is the answer pool (core/text_blocks.h), which keeps its
// own idle pieces, up to POOL_LIMIT, for the next answers: the pool says when
// it holds more than POOL_RESERVE with none lent, and the trimmer here
// decides when those go back. The listener says when many connections have
// ended (http/connection_table.h).
//
// Threads: `apply` runs on the main thread before the runtime starts. The
// trimmer has one thread of its own, which allocates nothing; any thread may
// signal it, without blocking.
#pragma once

#include <atomic>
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

  // Starts (or restarts) the quiet spell; returns at once. It takes no lock
  // and allocates nothing: two atomic stores, and a wake-up only when the
  // trimmer was idle.
  void freed_in_bulk();

 private:
  void run(std::stop_token stop);

  const std::chrono::milliseconds quiet_spell_;
  // Set by a signal, cleared by the trimmer before it trims; the trimmer
  // waits on it while idle.
  std::atomic<int> wanted_{0};
  // steady_clock ticks of the last signal.
  std::atomic<std::chrono::steady_clock::rep> last_signal_{0};
  // Only the trimmer's thread sleeps through the spell on these: a stop
  // request is the one thing that cuts it short.
  std::mutex spell_mu_;
  std::condition_variable_any spell_;
  std::jthread thread_;  // last: it starts once the rest is set up
};

}  // namespace quillmar::allocator_policy
