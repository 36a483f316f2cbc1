/*
 * Counts open connections by client address and links those still waiting for a first head in a
 * list threaded through the slots. admit counts a slot and links it at the newest end,
 * head_arrived or take_oldest_waiting unlinks it, and the slot's destructor has end undo the
 * count. The list's raw pointers stay valid because end unlinks a slot under the mutex before its
 * memory goes. Each slot shares ownership of the table, which therefore outlives it.
 */
#include "http/connection_table.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "core/heap_release.h"

namespace quillmar::http {

ConnectionSlot::ConnectionSlot(Key, std::shared_ptr<ConnectionTable> table, const IpAddress& address, Executor executor)
    : table_(std::move(table)), address_(address), executor_(std::move(executor)) {}

ConnectionSlot::~ConnectionSlot() {
  // A slot that admit refused never raised the count, so it must not lower it.
  if (counted_) table_->end(*this);
}

void ConnectionSlot::head_arrived() {
  socket_ = nullptr;
  std::lock_guard lock(table_->mu_);
  table_->leave_waiting(*this);
}

std::shared_ptr<ConnectionTable> ConnectionTable::make(size_t per_address) {
  return std::make_shared<ConnectionTable>(Private{}, std::max<size_t>(per_address, 1));
}

size_t ConnectionTable::AddressHash::operator()(const IpAddress& a) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(a.bytes.data()), a.v6 ? 16 : 4);
  return std::hash<std::string_view>()(bytes);
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admit(const IpAddress& address, ConnectionSlot::Executor executor) {
  const IpAddress counted = address.unmapped();
  // Made before the lock is taken; one refused is uncounted and ends alone.
  auto slot = std::make_shared<ConnectionSlot>(ConnectionSlot::Key{}, shared_from_this(), counted, std::move(executor));
  std::lock_guard lock(mu_);
  auto entry = per_address_counts_.try_emplace(counted, 0).first;
  // The limit is at least 1, so a fresh entry at 0 passes and a refusal leaves no zero entry
  // behind.
  if (entry->second >= per_address_) return nullptr;
  ++entry->second;
  ++live_;
  if (live_ > peak_) peak_ = live_;
  slot->counted_ = true;
  slot->waiting_ = true;
  slot->older_ = newest_;
  if (newest_ != nullptr) newest_->newer_ = slot.get();
  newest_ = slot.get();
  if (oldest_ == nullptr) oldest_ = slot.get();
  ++waiting_;
  return slot;
}

std::shared_ptr<ConnectionSlot> ConnectionTable::take_oldest_waiting() {
  std::lock_guard lock(mu_);
  while (oldest_ != nullptr) {
    ConnectionSlot* slot = oldest_;
    leave_waiting(*slot);
    // One whose last owner is going is in its destructor, blocked on this
    // lock: its socket is closing anyway.
    if (auto owned = slot->weak_from_this().lock()) return owned;
  }
  return nullptr;
}

void ConnectionTable::leave_waiting(ConnectionSlot& slot) {
  // A slot can come here up to three times, from take_oldest_waiting, head_arrived and end; the
  // flag keeps later calls from unlinking it twice.
  if (!slot.waiting_) return;
  slot.waiting_ = false;
  (slot.older_ != nullptr ? slot.older_->newer_ : oldest_) = slot.newer_;
  (slot.newer_ != nullptr ? slot.newer_->older_ : newest_) = slot.older_;
  slot.older_ = slot.newer_ = nullptr;
  --waiting_;
}

void ConnectionTable::end(ConnectionSlot& slot) {
  bool bulk = false;
  {
    std::lock_guard lock(mu_);
    leave_waiting(slot);
    auto entry = per_address_counts_.find(slot.address_);
    if (entry != per_address_counts_.end() && --entry->second == 0) per_address_counts_.erase(entry);
    --live_;
    // With a peak of 100 the signal comes at 68 live; the peak then restarts at 68, so the next
    // comes at 36 unless new connections raise it.
    if (peak_ - live_ >= BULK_ENDS) {
      bulk = true;
      peak_ = live_;
    }
  }
  if (bulk) heap_release::freed_in_bulk();
}

bool ConnectionTable::has_room_for(const IpAddress& address) const { return connections_from(address) < per_address_; }

size_t ConnectionTable::connections_from(const IpAddress& address) const {
  std::lock_guard lock(mu_);
  auto entry = per_address_counts_.find(address.unmapped());
  return entry == per_address_counts_.end() ? 0 : entry->second;
}

size_t ConnectionTable::addresses() const {
  std::lock_guard lock(mu_);
  return per_address_counts_.size();
}

size_t ConnectionTable::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace quillmar::http
