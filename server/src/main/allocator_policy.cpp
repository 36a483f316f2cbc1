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
  // Blocks of 1 MiB and more (SQLite's sort of a library's items, a probe's
  // output) are mapped for each use and unmapped when freed. glibc would
  // otherwise raise this threshold after every large free, and the next
  // blocks would settle in the arena of whichever thread freed them, kept
  // there after the load that needed them is over. read_bench, idle after
  // its load: 22.0 MB resident and 6.0 MB private dirty with it, 23.1 MB
  // and 7.1 MB without.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  // After a burst of large answers (the pool idle with more than its
  // reserve), what they freed goes back once the process is quiet: the
  // pool's extra pieces, and the free pages that the rows and sort keys left
  // in the heaps below memory still in use, which glibc keeps otherwise.
  // read_bench, idle before its load (after the start-up scan and one list)
  // and after it: 19.8 MB resident, 3.8 MB private dirty, then 22.0 and
  // 6.0 MB with it; 28.5 and 12.5 MB, then 39.1 and 23.1 MB without. A
  // signal of its own after a scan changed neither figure, and is not sent.
  g_trimmer = new HeapTrimmer(QUIET_SPELL);
  heap_release::set_handler(&tell_trimmer);
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds quiet_spell)
    : quiet_spell_(quiet_spell), thread_([this](std::stop_token stop) { run(stop); }) {}

HeapTrimmer::~HeapTrimmer() {
  thread_.request_stop();
  changed_.notify_all();
}

void HeapTrimmer::freed_in_bulk() {
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
    last_signal_ = std::chrono::steady_clock::now();
  }
  changed_.notify_one();
}

void HeapTrimmer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [this] { return wanted_; })) return;
    // A signal meanwhile moves the end of the spell on.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < last_signal_ + quiet_spell_) {
      changed_.wait_until(lock, stop, last_signal_ + quiet_spell_, [] { return false; });
    }
    wanted_ = false;
    lock.unlock();
    TextBlocks::release_idle_pieces();
    // The trim allocates nothing, so this thread never gets an arena.
    ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace quillmar::allocator_policy
