/*
 * One atomic pointer holds the handler; each signal loads it once, so the pointer tested is the
 * one called.
 */
#include "core/heap_release.h"

#include <atomic>

namespace quillmar::heap_release {

namespace {
std::atomic<void (*)()> g_handler{nullptr};
}  // namespace

void freed_in_bulk() {
  if (auto* handler = g_handler.load(std::memory_order_acquire)) handler();
}

void set_handler(void (*handler)()) { g_handler.store(handler, std::memory_order_release); }

}  // namespace quillmar::heap_release
