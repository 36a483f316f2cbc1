// Waiting primitives for tasks: an asynchronous mutex and a wake-up signal.
//
// Both are safe to use from any thread and never block a thread: a task that
// has to wait is suspended and later resumed on its own executor. Both honour
// per-operation cancellation, so a wait can be raced against a timer with
// Asio's awaitable operators (`co_await (signal.wait() || sleep_for(30s))`):
// the losing wait ends with operation_aborted and leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/task.h"

namespace quillmar {

namespace detail {
struct Waiter;
}

// A mutex with one holder that may be held across co_await. Waiters get it in
// the order they asked for it. It guards nothing but its own holding.
class AsyncMutex {
 public:
  // Holds the mutex until destroyed (or `unlock`); an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits until the mutex is free and takes it. A cancelled wait throws
  // operation_aborted and takes nothing.
  Task<Guard> lock();

  // Takes the mutex when it is free at this moment.
  std::optional<Guard> try_lock();

  // How many tasks wait for the mutex now: for tests, which must know that a
  // wait has begun before they go on.
  size_t waiting();

 private:
  void unlock();

  std::mutex mu_;
  bool held_ = false;                                   // guarded by mu_
  std::list<std::shared_ptr<detail::Waiter>> waiters_;  // guarded by mu_
};

// A wake-up signal that keeps no permit: `notify_waiters` wakes the tasks
// waiting at that moment and nobody later.
//
// To check a condition and then wait without missing a wake-up that lands in
// between, take a ticket first: `auto t = signal.ticket(); if (!ready()) co_await
// signal.wait(t);` returns at once when a wake-up came after the ticket.
class Notify {
 public:
  using Ticket = uint64_t;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  Ticket ticket();

  // Wakes every current waiter.
  void notify_waiters();

  // Waits for the next wake-up.
  Task<void> wait();

  // Waits for a wake-up after `since` was taken; returns at once when there
  // was one already.
  Task<void> wait(Ticket since);

  // How many tasks wait now: for tests, which must know that a wait has
  // begun before they wake it.
  size_t waiting();

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;                             // guarded by mu_
  std::list<std::shared_ptr<detail::Waiter>> waiters_;  // guarded by mu_
};

}  // namespace quillmar
