// Where an HTTP/2 session keeps its memory.
//
// nghttp2 gives every session a 16 KiB buffer to serialise frames into and
// a few tables of a page or so, all held for the session's life. On an idle
// connection they are most of what it costs. Blocks of a page and more come
// from a reserved address range instead of the heap: a block is zero and
// takes no memory until it is written, the pages of a freed block are handed
// back to the system before the block is reused, and `quiet` hands back the
// pages of the frame buffers while their contents are dead (the session has
// nothing left to send). Smaller blocks come from the heap.
//
// Threads: a SessionMemory belongs to its connection's thread. The free
// lists are per thread; a block freed on another thread joins that thread's
// list, and blocks are alike, so nothing is locked.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>

namespace quillmar::http::h2 {

class SessionMemory {
 public:
  SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // The allocator to give nghttp2_session_server_new3; valid while this lives.
  nghttp2_mem* allocator() { return &mem_; }

  // Hands back the pages of the frame buffers. Call only when the session
  // has serialised everything it had to send and that was copied out.
  void quiet();
  // The session has serialised frames since.
  void used() { dirty_ = true; }

 private:
  static void* malloc_cb(size_t size, void* user);
  static void free_cb(void* ptr, void* user);
  static void* calloc_cb(size_t count, size_t size, void* user);
  static void* realloc_cb(void* ptr, size_t size, void* user);
  // A block of the region for `size` bytes, or null when the heap serves it.
  void* take(size_t size);
  void forget(void* block);

  nghttp2_mem mem_{};
  // The session's frame buffers (the blocks of 16 KiB and more), and whether
  // they may have been written since they were last handed back.
  std::array<void*, 4> frame_buffers_{};
  bool dirty_ = false;
};

}  // namespace quillmar::http::h2
