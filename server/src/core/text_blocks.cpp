#include "core/text_blocks.h"

#include <sys/mman.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>

namespace quillmar {

namespace {

// TextBlocks are mapped one by one rather than taken from malloc: glibc keeps
// large freed blocks in the arena of the thread that freed them (raising
// its mapping threshold after each large free), which is how a burst of
// answers used to leave tens of megabytes behind. Mapping and populating a
// piece costs more than filling it (most of a list's time, when its pieces
// were unmapped after each answer), so idle pieces are kept until the pool
// has lent none for a quiet spell; a thread of the pool's own then unmaps
// those beyond the reserve.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  char* take() {
    {
      std::lock_guard lock(mu_);
      ++in_use_;
      if (!idle_.empty()) {
        char* piece = idle_.back();
        idle_.pop_back();
        return piece;
      }
    }
    // Populated at once: every byte but the last piece's tail is written.
    void* piece = ::mmap(nullptr, TextBlocks::PIECE_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (piece == MAP_FAILED) {
      std::lock_guard lock(mu_);
      --in_use_;
      throw std::bad_alloc();
    }
    return static_cast<char*>(piece);
  }

  void give_back(std::span<char* const> pieces) {
    std::vector<char*> unmap;
    {
      std::lock_guard lock(mu_);
      for (char* piece : pieces) {
        --in_use_;
        if (idle_.size() < TextBlocks::POOL_LIMIT) {
          idle_.push_back(piece);
        } else {
          unmap.push_back(piece);
        }
      }
      if (in_use_ == 0 && idle_.size() > TextBlocks::POOL_RESERVE) ask_for_trim();
    }
    for (char* piece : unmap) ::munmap(piece, TextBlocks::PIECE_SIZE);
  }

  TextBlocks::PoolCounts counts() {
    std::lock_guard lock(mu_);
    return {in_use_, idle_.size()};
  }

  void set_quiet_spell(std::chrono::milliseconds spell) {
    std::lock_guard lock(mu_);
    quiet_spell_ = spell;
    trim_changed_.notify_one();
  }

 private:
  // With mu_ held, the pool just idle: the trimmer unmaps the extra pieces
  // once it has stayed so for the quiet spell.
  void ask_for_trim() {
    quiet_since_ = Clock::now();
    if (trim_wanted_) return;
    trim_wanted_ = true;
    if (!trimmer_started_) {
      trimmer_started_ = true;
      // Detached: the pool lives as long as the process.
      std::thread([this] { trim_when_quiet(); }).detach();
    }
    trim_changed_.notify_one();
  }

  void trim_when_quiet() {
    std::unique_lock lock(mu_);
    while (true) {
      trim_changed_.wait(lock, [this] { return trim_wanted_; });
      while (in_use_ == 0 && Clock::now() < quiet_since_ + quiet_spell_) {
        trim_changed_.wait_until(lock, quiet_since_ + quiet_spell_);
      }
      trim_wanted_ = false;
      // Lent again meanwhile: the pieces are wanted, and the next time the
      // pool goes idle asks again.
      if (in_use_ > 0 || idle_.size() <= TextBlocks::POOL_RESERVE) continue;
      // On the stack: this thread allocates nothing, so it never gets an
      // allocator arena of its own.
      std::array<char*, TextBlocks::POOL_LIMIT> unmap;
      const size_t count = idle_.size() - TextBlocks::POOL_RESERVE;
      std::copy(idle_.begin() + TextBlocks::POOL_RESERVE, idle_.end(), unmap.begin());
      idle_.resize(TextBlocks::POOL_RESERVE);
      lock.unlock();
      for (size_t i = 0; i < count; ++i) ::munmap(unmap[i], TextBlocks::PIECE_SIZE);
      // What the answers were made from is free in the heaps by now; their
      // free pages go back too (malloc_trim allocates nothing).
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable trim_changed_;
  std::vector<char*> idle_;
  size_t in_use_ = 0;
  std::chrono::milliseconds quiet_spell_ = TextBlocks::QUIET_SPELL;
  Clock::time_point quiet_since_;
  bool trim_wanted_ = false;
  bool trimmer_started_ = false;
};

// Never destroyed: answers may still give pieces back while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

TextBlocks::TextBlocks(TextBlocks&& other) noexcept
    : pieces_(std::move(other.pieces_)), size_(other.size_), released_(other.released_) {
  other.pieces_.clear();
  other.size_ = other.released_ = 0;
}

TextBlocks& TextBlocks::operator=(TextBlocks&& other) noexcept {
  if (this != &other) {
    release_all();
    pieces_ = std::move(other.pieces_);
    size_ = other.size_;
    released_ = other.released_;
    other.pieces_.clear();
    other.size_ = other.released_ = 0;
  }
  return *this;
}

TextBlocks::~TextBlocks() { release_all(); }

void TextBlocks::release_all() {
  if (released_ < pieces_.size()) pool().give_back(std::span<char* const>(pieces_.data() + released_, pieces_.size() - released_));
  pieces_.clear();
  size_ = released_ = 0;
}

void TextBlocks::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t used = size_ % PIECE_SIZE;
    if (size_ == pieces_.size() * PIECE_SIZE) {
      pieces_.reserve(pieces_.size() + 1);  // before taking, so a failure here leaks nothing
      pieces_.push_back(pool().take());
    }
    const size_t n = std::min(bytes.size(), PIECE_SIZE - used);
    std::memcpy(pieces_.back() + used, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
  }
}

std::string_view TextBlocks::piece(size_t i) const {
  if (i >= pieces_.size() || pieces_[i] == nullptr) return {};
  const size_t length = i + 1 < pieces_.size() ? PIECE_SIZE : size_ - i * PIECE_SIZE;
  return {pieces_[i], length};
}

void TextBlocks::release_first(size_t count) {
  count = std::min(count, pieces_.size());
  if (count <= released_) return;
  pool().give_back(std::span<char* const>(pieces_.data() + released_, count - released_));
  std::fill(pieces_.begin() + static_cast<ptrdiff_t>(released_), pieces_.begin() + static_cast<ptrdiff_t>(count),
            nullptr);
  released_ = count;
}

std::string TextBlocks::text() const {
  std::string out;
  out.reserve(size_);
  for (size_t i = 0; i < pieces_.size(); ++i) out.append(piece(i));
  return out;
}

TextBlocks::PoolCounts TextBlocks::pool_counts() { return pool().counts(); }

void TextBlocks::set_pool_quiet_spell(std::chrono::milliseconds spell) { pool().set_quiet_spell(spell); }

}  // namespace quillmar
