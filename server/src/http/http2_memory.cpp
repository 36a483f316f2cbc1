#include "http/http2_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace quillmar::http::h2 {
namespace {

constexpr size_t PAGE = 4096;
// Blocks of 1 to CLASSES pages; each size has a range of its own, so a
// block's size follows from its address.
constexpr size_t CLASSES = 5;
constexpr size_t CLASS_RANGE = size_t{1} << 30;
// Blocks that size and up are frame buffers.
constexpr size_t FRAME_BUFFER = 16 * 1024;
// The tables smaller than a page share one block of this size, so that the
// session structure and the two rings of header compression (5 KiB) take
// two pages, not three.
constexpr size_t SHARED_TABLES = 2 * PAGE;

struct Region {
  char* base = nullptr;
  std::array<std::atomic<size_t>, CLASSES> used{};

  Region() {
    // Reserved, not committed: pages take memory only once written.
    void* p = mmap(nullptr, CLASSES * CLASS_RANGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) base = static_cast<char*>(p);
  }
  bool holds(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return base != nullptr && c >= base && c < base + CLASSES * CLASS_RANGE;
  }
  static size_t class_of_size(size_t size) { return (size + PAGE - 1) / PAGE - 1; }
  size_t class_of(const void* p) const { return static_cast<size_t>(static_cast<const char*>(p) - base) / CLASS_RANGE; }
  static size_t block_size(size_t cls) { return (cls + 1) * PAGE; }
};

Region& region() {
  static Region r;
  return r;
}

thread_local std::array<std::vector<void*>, CLASSES> free_blocks;

// A zero block of at least `size` bytes, or null when the heap should serve it.
void* take_block(size_t size) {
  if (size == 0 || size > CLASSES * PAGE) return nullptr;
  Region& r = region();
  if (r.base == nullptr) return nullptr;
  const size_t cls = Region::class_of_size(size);
  auto& list = free_blocks[cls];
  if (!list.empty()) {
    void* p = list.back();
    list.pop_back();
    return p;
  }
  const size_t at = r.used[cls].fetch_add(Region::block_size(cls), std::memory_order_relaxed);
  if (at + Region::block_size(cls) > CLASS_RANGE) return nullptr;
  return r.base + cls * CLASS_RANGE + at;
}

void give_back(void* p) {
  Region& r = region();
  const size_t cls = r.class_of(p);
  // Zero and without memory again, as a new block is.
  madvise(p, Region::block_size(cls), MADV_DONTNEED);
  free_blocks[cls].push_back(p);
}

// Calls `run(first, count)` for each run of words of `words[0, n)` that are
// not zero.
template <typename F>
void for_each_run(const uint64_t* words, size_t n, F run) {
  size_t i = 0;
  while (i < n) {
    while (i < n && words[i] == 0) ++i;
    const size_t first = i;
    while (i < n && words[i] != 0) ++i;
    if (i > first) run(first, i - first);
  }
}

std::atomic<size_t> parked_count{0};

size_t block_words(const void* block) { return Region::block_size(region().class_of(block)) / sizeof(uint64_t); }

}  // namespace

SessionMemory::SessionMemory() {
  mem_.mem_user_data = this;
  mem_.malloc = &malloc_cb;
  mem_.free = &free_cb;
  mem_.calloc = &calloc_cb;
  mem_.realloc = &realloc_cb;
}

SessionMemory::~SessionMemory() {
  if (parked_) parked_count.fetch_sub(1, std::memory_order_relaxed);
}

size_t SessionMemory::parked_sessions() { return parked_count.load(std::memory_order_relaxed); }

void SessionMemory::park() {
  if (parked_) return;
  if (dirty_) {
    dirty_ = false;
    for (void* p : frame_buffers_) {
      if (p != nullptr) madvise(p, Region::block_size(region().class_of(p)), MADV_DONTNEED);
    }
  }
  size_t total = 0;
  for (void* p : tables_) {
    if (p == nullptr) continue;
    for_each_run(static_cast<const uint64_t*>(p), block_words(p), [&](size_t, size_t count) { total += 1 + count; });
    ++total;
  }
  kept_.clear();
  kept_.reserve(total);
  for (void* p : tables_) {
    if (p == nullptr) continue;
    const auto* words = static_cast<const uint64_t*>(p);
    for_each_run(words, block_words(p), [&](size_t first, size_t count) {
      kept_.push_back(static_cast<uint64_t>(first) << 32 | count);
      kept_.insert(kept_.end(), words + first, words + first + count);
    });
    kept_.push_back(0);
    madvise(p, Region::block_size(region().class_of(p)), MADV_DONTNEED);
  }
  parked_ = true;
  parked_count.fetch_add(1, std::memory_order_relaxed);
}

void SessionMemory::restore() {
  const uint64_t* in = kept_.data();
  for (void* p : tables_) {
    if (p == nullptr) continue;
    auto* words = static_cast<uint64_t*>(p);
    for (uint64_t run = *in++; run != 0; run = *in++) {
      const size_t first = run >> 32;
      const size_t count = run & 0xffffffff;
      std::memcpy(words + first, in, count * sizeof(uint64_t));
      in += count;
    }
  }
  kept_ = std::vector<uint64_t>();
  parked_ = false;
  parked_count.fetch_sub(1, std::memory_order_relaxed);
}

void SessionMemory::forget(void* block) {
  for (void*& p : frame_buffers_) {
    if (p == block) p = nullptr;
  }
  for (void*& p : tables_) {
    if (p == block) p = nullptr;
  }
}

bool SessionMemory::shared(const void* p) const {
  auto* c = static_cast<const char*>(p);
  return shared_ != nullptr && c >= shared_ && c < shared_ + SHARED_TABLES;
}

void* SessionMemory::take(size_t size) {
  const bool table = setting_up_ && size >= TABLE_MIN;
  if (table && size < PAGE) {
    if (shared_ == nullptr) {
      shared_ = static_cast<char*>(take(SHARED_TABLES));
      shared_used_ = 0;
    }
    const size_t rounded = (size + 15) & ~size_t{15};
    if (shared_ != nullptr && shared_used_ + rounded <= SHARED_TABLES) {
      // Carved once and never reused, so zero as a new block is.
      void* p = shared_ + shared_used_;
      shared_used_ += rounded;
      ++shared_live_;
      return p;
    }
  }
  if (size < PAGE && !table) return nullptr;
  void* p = take_block(size);
  if (p == nullptr) return nullptr;
  std::span<void*> list = size >= FRAME_BUFFER ? std::span<void*>(frame_buffers_) : std::span<void*>(tables_);
  for (void*& slot : list) {
    if (slot == nullptr) {
      slot = p;
      break;
    }
  }
  if (size >= FRAME_BUFFER) dirty_ = true;
  return p;
}

void* SessionMemory::malloc_cb(size_t size, void* user) {
  assert(!static_cast<SessionMemory*>(user)->parked_);
  void* p = static_cast<SessionMemory*>(user)->take(size);
  return p != nullptr ? p : std::malloc(size);
}

void SessionMemory::free_cb(void* ptr, void* user) {
  assert(!static_cast<SessionMemory*>(user)->parked_);
  if (ptr == nullptr) return;
  if (!region().holds(ptr)) {
    std::free(ptr);
    return;
  }
  auto* self = static_cast<SessionMemory*>(user);
  if (self->shared(ptr)) {
    // The block goes with its last table.
    if (--self->shared_live_ > 0) return;
    ptr = std::exchange(self->shared_, nullptr);
  }
  self->forget(ptr);
  give_back(ptr);
}

void* SessionMemory::calloc_cb(size_t count, size_t size, void* user) {
  assert(!static_cast<SessionMemory*>(user)->parked_);
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  // Blocks of the region are zero already.
  void* p = static_cast<SessionMemory*>(user)->take(count * size);
  return p != nullptr ? p : std::calloc(count, size);
}

void* SessionMemory::realloc_cb(void* ptr, size_t size, void* user) {
  assert(!static_cast<SessionMemory*>(user)->parked_);
  if (ptr == nullptr) return malloc_cb(size, user);
  if (!region().holds(ptr)) return std::realloc(ptr, size);
  auto* self = static_cast<SessionMemory*>(user);
  // A shared table's size is not kept; it ends before its block does.
  const size_t old = self->shared(ptr) ? static_cast<size_t>(self->shared_ + SHARED_TABLES - static_cast<char*>(ptr))
                                       : Region::block_size(region().class_of(ptr));
  if (size <= old && !self->shared(ptr)) return ptr;
  void* moved = malloc_cb(size, user);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, std::min(old, size));
  free_cb(ptr, user);
  return moved;
}

}  // namespace quillmar::http::h2
