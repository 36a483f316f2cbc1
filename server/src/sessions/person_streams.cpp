/*
 * Counts open streams per person and refuses a new one at the limit. hold() adds to the count and
 * returns a slot, and the slot's destruction takes that one off again. Registry and slots share
 * one Counts block, so a late release still finds its map and mutex.
 */
#include "sessions/person_streams.h"

namespace quillmar::sessions {

struct StreamSlot::Counts {
  std::atomic<size_t> limit;
  std::mutex mu;
  // Person id -> streams held; a person holding none has no entry.
  std::map<int64_t, size_t> held;  // guarded by mu
};

StreamSlot::StreamSlot(std::shared_ptr<Counts> counts, int64_t user_id)
    : counts_(std::move(counts)), user_id_(user_id) {}

StreamSlot::StreamSlot(StreamSlot&& other) noexcept : counts_(std::move(other.counts_)), user_id_(other.user_id_) {}

StreamSlot& StreamSlot::operator=(StreamSlot&& other) noexcept {
  if (this != &other) {
    // The stream held so far is given back before the new one is taken over, or its count would
    // never drop.
    release();
    counts_ = std::move(other.counts_);
    user_id_ = other.user_id_;
  }
  return *this;
}

void StreamSlot::release() {
  if (!counts_) return;
  {
    std::lock_guard lock(counts_->mu);
    auto it = counts_->held.find(user_id_);
    if (it != counts_->held.end() && --it->second == 0) counts_->held.erase(it);
  }
  // Runs after the lock is gone, since this may free the block that contains the mutex.
  counts_.reset();
}

PersonStreams::PersonStreams(size_t limit) : counts_(std::make_shared<StreamSlot::Counts>()) {
  counts_->limit.store(limit);
}

void PersonStreams::set_limit(size_t limit) { counts_->limit.store(limit); }

size_t PersonStreams::limit() const { return counts_->limit.load(); }

std::optional<StreamSlot> PersonStreams::hold(int64_t user_id) {
  const size_t limit = counts_->limit.load();
  {
    std::lock_guard lock(counts_->mu);
    size_t& held = counts_->held[user_id];
    if (held >= limit) {
      // Reached only with a limit of 0, where the lookup above has just created an empty entry.
      if (held == 0) counts_->held.erase(user_id);
      return std::nullopt;
    }
    ++held;
  }
  return StreamSlot(counts_, user_id);
}

size_t PersonStreams::held(int64_t user_id) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->held.find(user_id);
  return it == counts_->held.end() ? 0 : it->second;
}

}  // namespace quillmar::sessions
