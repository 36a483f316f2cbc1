#include "core/text_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "core/heap_release.h"

namespace quillmar {

namespace {

// TextBlocks are mapped one by one rather than taken from malloc: glibc keeps
// large freed blocks in the arena of the thread that freed them, which is
// how a burst of answers used to leave tens of megabytes behind. Mapping and
// populating a piece costs more than filling it (most of a list's time, when
// its pieces were unmapped after each answer), so idle pieces are kept until
// the allocator policy, once the process has been quiet, asks for those
// beyond the reserve.
class Pool {
 public:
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
    bool idle_with_extra = false;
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
      idle_with_extra = in_use_ == 0 && idle_.size() > TextBlocks::POOL_RESERVE;
    }
    for (char* piece : unmap) ::munmap(piece, TextBlocks::PIECE_SIZE);
    if (idle_with_extra) heap_release::freed_in_bulk();
  }

  size_t release_idle() {
    // On the stack: the caller may be a thread that allocates nothing, so
    // that it never gets an allocator arena of its own.
    std::array<char*, TextBlocks::POOL_LIMIT> unmap;
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      if (in_use_ > 0 || idle_.size() <= TextBlocks::POOL_RESERVE) return 0;
      count = idle_.size() - TextBlocks::POOL_RESERVE;
      std::copy(idle_.begin() + TextBlocks::POOL_RESERVE, idle_.end(), unmap.begin());
      idle_.resize(TextBlocks::POOL_RESERVE);
    }
    for (size_t i = 0; i < count; ++i) ::munmap(unmap[i], TextBlocks::PIECE_SIZE);
    return count;
  }

  TextBlocks::PoolCounts counts() {
    std::lock_guard lock(mu_);
    return {in_use_, idle_.size()};
  }

 private:
  std::mutex mu_;
  std::vector<char*> idle_;
  size_t in_use_ = 0;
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
  if (released_ < pieces_.size())
    pool().give_back(std::span<char* const>(pieces_.data() + released_, pieces_.size() - released_));
  pieces_.clear();
  size_ = released_ = 0;
}

std::span<char> TextBlocks::room() {
  if (size_ == pieces_.size() * PIECE_SIZE) {
    pieces_.reserve(pieces_.size() + 1);  // before taking, so a failure here leaks nothing
    pieces_.push_back(pool().take());
  }
  const size_t used = size_ % PIECE_SIZE;
  return {pieces_.back() + used, PIECE_SIZE - used};
}

void TextBlocks::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> space = room();
    const size_t n = std::min(bytes.size(), space.size());
    std::memcpy(space.data(), bytes.data(), n);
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

size_t TextBlocks::release_idle_pieces() { return pool().release_idle(); }

}  // namespace quillmar
