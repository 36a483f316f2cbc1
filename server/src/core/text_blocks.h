// Large answers written in pieces: text appended into fixed-size pieces that
// come from one pool for the whole process, so that a 3 MB answer is never
// one buffer that has to grow (and be copied) while it is written, and its
// memory is used again by the next answer instead of piling up in the
// allocator's per-thread arenas.
//
// A piece is PIECE_SIZE bytes of its own anonymous mapping. Given back, it
// waits in the pool for the next answer, so that answers that follow each
// other closely, as one person's requests do, find their pieces mapped
// already; at no time does the pool keep more than POOL_LIMIT idle pieces.
// When the pool goes idle holding more than POOL_RESERVE, it says so through
// heap_release; the process's allocator policy then decides when the extra
// pieces go back to the system (release_idle_pieces).
//
// Threads: a TextBlocks belongs to one thread at a time (it may be written on
// one thread and sent and destroyed on another); the pool is thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quillmar {

class TextBlocks {
 public:
  // The pool's half of the process's allocator policy (main/allocator_policy
  // holds the other): what it keeps for the next answers, and above what it
  // asks for the rest to go back.
  static constexpr size_t PIECE_SIZE = 64 * 1024;
  static constexpr size_t POOL_RESERVE = 4;
  static constexpr size_t POOL_LIMIT = 256;

  TextBlocks() = default;
  TextBlocks(TextBlocks&& other) noexcept;
  TextBlocks& operator=(TextBlocks&& other) noexcept;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;
  ~TextBlocks();

  // Appends `bytes`, filling the last piece before taking another. Throws
  // std::bad_alloc when the system gives no memory.
  void append(std::string_view bytes);
  void append(char c) { append(std::string_view(&c, 1)); }

  // Room to write in place at the end: the rest of the last piece, or a new
  // piece when that one is full, so never empty. Bytes written there count
  // once commit(n) is called, n at most the room's size; any other call on
  // the TextBlocks ends the room. Throws as append does.
  std::span<char> room();
  void commit(size_t n) { size_ += n; }

  // Bytes written so far.
  size_t size() const { return size_; }

  // The pieces in order: every one full but the last. Views stay valid until
  // the piece is released or the TextBlocks is destroyed.
  size_t piece_count() const { return pieces_.size(); }
  std::string_view piece(size_t i) const;

  // Gives pieces [0, count) back to the pool early, once they are sent;
  // their views end, the others keep their indexes. Appending after a
  // release is not allowed.
  void release_first(size_t count);

  // All bytes as one string (tests, and answers small enough to copy).
  std::string text() const;

  // The pool's counts, for tests and figures.
  struct PoolCounts {
    size_t in_use = 0;
    size_t idle = 0;
  };
  static PoolCounts pool_counts();
  // When no piece is lent, unmaps the idle pieces beyond POOL_RESERVE and
  // gives their count; 0 while any piece is lent (the load is not over).
  static size_t release_idle_pieces();

 private:
  void release_all();

  std::vector<char*> pieces_;  // null once released
  size_t size_ = 0;
  size_t released_ = 0;  // pieces_[0, released_) are back in the pool
};

}  // namespace quillmar
