#include "http/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "core/task.h"

namespace quillmar::http {

namespace asio = boost::asio;

// The registered deadlines of one I/O context and its ticker, which runs
// only while the list is not empty. Used only from the context's thread.
class DeadlineTicker final : public asio::execution_context::service {
 public:
  using key_type = DeadlineTicker;
  static inline asio::execution_context::id id;

  explicit DeadlineTicker(asio::execution_context& context) : service(context) {}

  static DeadlineTicker& of(const asio::any_io_executor& executor) {
    auto& ticker = asio::use_service<DeadlineTicker>(asio::query(executor, asio::execution::context));
    if (!ticker.executor_) ticker.executor_.emplace(executor);
    return ticker;
  }

  void link(Deadline& d) {
    if (d.linked_) return;
    d.linked_ = true;
    d.prev_ = nullptr;
    d.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &d;
    head_ = &d;
    if (!running_) {
      running_ = true;
      asio::co_spawn(*executor_, run(), asio::detached);
    }
  }

  void unlink(Deadline& d) {
    if (!d.linked_) return;
    if (d.prev_ != nullptr) d.prev_->next_ = d.next_;
    else head_ = d.next_;
    if (d.next_ != nullptr) d.next_->prev_ = d.prev_;
    d.prev_ = d.next_ = nullptr;
    d.linked_ = false;
  }

 private:
  void shutdown() override {}

  Task<void> run() {
    // Also reset when the frame is dropped with the context's pending work.
    struct Running {
      bool& flag;
      ~Running() { flag = false; }
    } running{running_};
    asio::steady_timer timer(*executor_);
    while (head_ != nullptr) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      const auto now = Deadline::Clock::now();
      for (Deadline* d = head_; d != nullptr;) {
        Deadline* next = d->next_;
        if (d->due_ <= now) {
          d->due_ = Deadline::Clock::time_point::max();
          unlink(*d);
          // The callback closes or resets; what it ends completes later, so
          // no deadline of the list goes away during this walk.
          std::function<void()> expire = d->on_expiry_;
          expire();
        }
        d = next;
      }
    }
  }

  std::optional<asio::any_io_executor> executor_;
  Deadline* head_ = nullptr;
  bool running_ = false;
};

Deadline::Deadline(asio::any_io_executor executor, std::function<void()> on_expiry)
    : ticker_(&DeadlineTicker::of(executor)), on_expiry_(std::move(on_expiry)) {}

Deadline::~Deadline() { ticker_->unlink(*this); }

void Deadline::expires_after(std::chrono::seconds d) { expires_at(Clock::now() + d); }

void Deadline::expires_at(Clock::time_point t) {
  due_ = t;
  ticker_->link(*this);
}

void Deadline::expires_never() {
  due_ = Clock::time_point::max();
  ticker_->unlink(*this);
}

}  // namespace quillmar::http
