#include "main/allocator_policy.h"

#include <malloc.h>

#include "core/heap_release.h"
#include "core/text_blocks.h"

namespace quillmar::allocator_policy {

namespace {

// Never destroyed: pool threads may still give answers back while the
// process ends.
HeapTrimmer* g_trimmer = nullptr;

void tell_trimmer() { g_trimmer->freed_in_bulk(); }

}  // namespace

void apply() {
  // Blocks of 1 MiB and more (a probe's output, a JSON body near its 2 MiB
  // limit) are mapped for each use and unmapped when freed. glibc would
  // otherwise raise this threshold after every large free, and the next
  // blocks would settle in the arena of whichever thread freed them, kept
  // there after the load that needed them is over. read_bench, idle after
  // its load: 22.0 MB resident and 6.0 MB private dirty with it, 23.1 MB
  // and 7.1 MB without.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  // After a burst of large answers (the pool idle with more than its
  // reserve) or of connections (many ended), what they freed goes back once
  // the process is quiet: the pool's extra pieces, and the free pages that a
  // list's rows or the connections' buffers and streams left in the heaps
  // below memory still in use, which glibc keeps otherwise.
  // read_bench, idle before its load (after the start-up scan and one list)
  // and after it: 19.8 MB resident, 3.8 MB private dirty, then 22.0 and
  // 6.0 MB with it; 28.5 and 12.5 MB, then 39.1 and 23.1 MB without. A
  // signal of its own after a scan changed neither figure, and is not sent.
  // connection_limits, resident 15 s after 2,000 HTTP/2 connections with a
  // request each have left (17.6 MiB before them, 54 MiB with them): 22.6
  // MiB with the listener's signal, 53.5 MiB without; after 110 connections
  // of 200 streams each, 20.9 and 38.5 MiB.
  g_trimmer = new HeapTrimmer(QUIET_SPELL);
  heap_release::set_handler(&tell_trimmer);
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds quiet_spell)
    : quiet_spell_(quiet_spell), thread_([this](std::stop_token stop) { run(stop); }) {}

HeapTrimmer::~HeapTrimmer() {
  thread_.request_stop();
  wanted_.store(1);
  wanted_.notify_one();
}

void HeapTrimmer::freed_in_bulk() {
  last_signal_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  // A load first: during a spell, signals from many threads at once need not
  // take the line for a write each.
  if (wanted_.load(std::memory_order_acquire) == 0 && wanted_.exchange(1) == 0) wanted_.notify_one();
}

void HeapTrimmer::run(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  while (!stop.stop_requested()) {
    wanted_.wait(0);
    // A signal meanwhile moves the end of the spell on.
    while (!stop.stop_requested()) {
      const clock::time_point end =
          clock::time_point(clock::duration(last_signal_.load(std::memory_order_acquire))) + quiet_spell_;
      if (clock::now() >= end) break;
      std::unique_lock lock(spell_mu_);
      spell_.wait_until(lock, stop, end, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Cleared before the trim: a signal from here on asks for another
    // (its frees may come after this one), one before it is served by it.
    wanted_.store(0);
    TextBlocks::release_idle_pieces();
    // The trim allocates nothing, so this thread never gets an arena.
    ::malloc_trim(0);
  }
}

}  // namespace quillmar::allocator_policy
