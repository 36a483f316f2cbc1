#include "core/async_sync.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quillmar {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// One suspended task: its completion handler, until someone completes it,
// and the executor the task resumes on.
struct Waiter {
  // Built in place: Boost 1.81's move assignment of any_completion_handler
  // recurses without end, so a handler is only ever move-constructed.
  template <typename Handler>
  Waiter(Handler&& h, asio::any_io_executor ex) : handler(std::forward<Handler>(h)), executor(std::move(ex)) {}

  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
};

}  // namespace detail

namespace {

using WaiterList = std::list<std::shared_ptr<detail::Waiter>>;

// Resumes the waiting task on its own executor, never inside the caller.
void complete(asio::any_io_executor executor, asio::any_completion_handler<void(error_code)> handler, error_code ec) {
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void complete(detail::Waiter& waiter, error_code ec) {
  complete(std::move(waiter.executor), std::move(waiter.handler), ec);
}

template <typename Handler>
void complete_now(Handler&& handler, error_code ec) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  complete(std::move(executor), std::forward<Handler>(handler), ec);
}

// Takes `waiter` out of `list` when it is still there; the caller holds the
// list's mutex. Whoever takes a waiter out completes it, exactly once.
bool take(WaiterList& list, const std::shared_ptr<detail::Waiter>& waiter) {
  auto it = std::find(list.begin(), list.end(), waiter);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Queues the task's handler on `list` and arranges that a cancellation takes
// it out again and ends the wait with operation_aborted. The caller holds `mu`.
template <typename Handler>
void enqueue(std::mutex& mu, WaiterList& list, Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  auto waiter = std::make_shared<detail::Waiter>(std::forward<Handler>(handler), std::move(executor));
  list.push_back(waiter);
  if (slot.is_connected()) {
    // A weak reference: a stale slot handler, called after the wait ended,
    // must find nothing to cancel.
    slot.assign([&mu, &list, weak = std::weak_ptr<detail::Waiter>(waiter)](asio::cancellation_type) {
      auto waiter = weak.lock();
      if (!waiter) return;
      std::unique_lock lock(mu);
      if (!take(list, waiter)) return;
      lock.unlock();
      complete(*waiter, asio::error::operation_aborted);
    });
  }
}

void complete_all(WaiterList waiters) {
  for (auto& waiter : waiters) complete(*waiter, error_code{});
}

}  // namespace

// ---- AsyncMutex ----

AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        if (!held_) {  // released since the first look
          held_ = true;
          lock.unlock();
          complete_now(std::move(handler), error_code{});
          return;
        }
        enqueue(mu_, waiters_, std::move(handler));
      },
      asio::use_awaitable);
  // Whoever completed this wait handed the mutex over without releasing it.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

size_t AsyncMutex::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  complete(*next, error_code{});
}

// ---- Notify ----

Notify::~Notify() = default;

Notify::Ticket Notify::ticket() {
  std::lock_guard lock(mu_);
  return generation_;
}

void Notify::notify_waiters() {
  WaiterList woken;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    woken.swap(waiters_);
  }
  complete_all(std::move(woken));
}

size_t Notify::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

Task<void> Notify::wait() { co_await wait(ticket()); }

Task<void> Notify::wait(Ticket since) {
  {
    std::lock_guard lock(mu_);
    if (generation_ != since) co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [this, since](auto handler) {
        std::unique_lock lock(mu_);
        if (generation_ != since) {
          lock.unlock();
          complete_now(std::move(handler), error_code{});
          return;
        }
        enqueue(mu_, waiters_, std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace quillmar
