// Where an HTTP/2 session keeps its memory.
//
// nghttp2 gives every session a 16 KiB buffer to serialise frames into, and
// at its start a session structure of about 3 KiB, two header-compression
// rings of 1 KiB and a stream table of 4 KiB, all held for the session's
// life though an idle session uses few of their bytes. On an idle
// connection they are most of what it costs. So the frame buffers, every
// block of a page and more, and the blocks of 1 KiB and more made while the
// session is set up (its tables, the smaller ones sharing one block) come
// from a reserved address range instead of the heap: a block is zero and
// takes no memory until it is written, and the pages of a freed block are
// handed back to the system before the block is reused. Smaller blocks come
// from the heap.
//
// A session with nothing to do can be parked: the pages of its frame
// buffers are handed back (their contents are dead then), and so are those
// of its tables, whose words that are not zero are first copied aside (an
// idle session's tables are mostly zero). `wake` writes them back. The
// session must be woken before anything calls into it, since its own
// structure is one of the tables.
//
// Threads: a SessionMemory belongs to its connection's thread. The free
// lists are per thread; a block freed on another thread joins that thread's
// list, and blocks are alike, so nothing is locked.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quillmar::http::h2 {

class SessionMemory {
 public:
  SessionMemory();
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // The allocator to give nghttp2_session_server_new3; valid while this lives.
  nghttp2_mem* allocator() { return &mem_; }

  // Brackets the creation of the session, whose blocks of TABLE_MIN bytes
  // and more are its tables.
  void setting_up(bool on) { setting_up_ = on; }

  // Hands back the pages of the frame buffers and of the tables, keeping the
  // tables' contents aside. Call only when the session has serialised
  // everything it had to send and that was copied out.
  void park();
  // Puts the tables' contents back after `park`; nothing to do otherwise.
  void wake() {
    if (parked_) restore();
  }
  bool parked() const { return parked_; }
  // How many sessions of the process are parked now.
  static size_t parked_sessions();
  // The session has serialised frames since the frame buffers were last
  // handed back.
  void used() { dirty_ = true; }

  // Made while the session is set up, blocks of this size and more are tables.
  static constexpr size_t TABLE_MIN = 1024;

 private:
  static void* malloc_cb(size_t size, void* user);
  static void free_cb(void* ptr, void* user);
  static void* calloc_cb(size_t count, size_t size, void* user);
  static void* realloc_cb(void* ptr, size_t size, void* user);
  // A block of the region for `size` bytes, or null when the heap serves it.
  void* take(size_t size);
  // Whether `p` is one of the tables that share a block.
  bool shared(const void* p) const;
  void forget(void* block);
  void restore();

  nghttp2_mem mem_{};
  // The session's frame buffers (the blocks of 16 KiB and more), and whether
  // they may have been written since they were last handed back.
  std::array<void*, 4> frame_buffers_{};
  // Its other blocks of the region, the ones `park` hands back; a block
  // beyond these is kept as it is.
  std::array<void*, 6> tables_{};
  // The block the tables smaller than a page share (one of tables_), the
  // bytes handed out of it, and how many of those tables live.
  char* shared_ = nullptr;
  size_t shared_used_ = 0;
  size_t shared_live_ = 0;
  // While parked: for each of tables_ in turn, runs of its words that were
  // not zero, each a word (first word << 32 | count) and the words, then 0.
  std::vector<uint64_t> kept_;
  bool dirty_ = false;
  bool setting_up_ = false;
  bool parked_ = false;
};

}  // namespace quillmar::http::h2
