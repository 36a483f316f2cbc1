// The streams of an HTTP/2 connection and how their tasks wait.
//
// A Stream is the state one request shares between the session's callbacks,
// the task that runs its handler and body source, and its body reader. A
// task waits for its stream on the stream's Signal; the connection's writer
// waits on one of its own.
//
// Threads: everything here belongs to the worker thread of its connection
// and is used from there only. Private to the HTTP/2 connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "http/message.h"
#include "http/progress_meter.h"

namespace quillmar::http::h2 {

namespace asio = boost::asio;

// A wake-up for one waiting task of the connection's thread. A notification
// with nobody waiting is kept for the next wait, so none is lost; waiters
// re-check their condition after every wake-up. A cancelled wait ends like a
// notified one. No timer and no allocation per wait beyond the handler's.
class Signal;

// The waits held by the signals of one I/O context. They are not operations
// of the context, so when the context drops its pending work this service
// drops them too; otherwise a task waiting on a signal of its own
// connection would keep that connection alive for good.
class HeldWaits final : public asio::execution_context::service {
 public:
  using key_type = HeldWaits;
  static inline asio::execution_context::id id;

  struct Entry {
    virtual ~Entry() = default;
    virtual void drop() = 0;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool linked = false;
  };

  explicit HeldWaits(asio::execution_context& context) : service(context) {}

  void link(Entry& e) {
    if (e.linked) return;
    e.linked = true;
    e.prev = nullptr;
    e.next = head_;
    if (head_ != nullptr) head_->prev = &e;
    head_ = &e;
  }
  void unlink(Entry& e) {
    if (!e.linked) return;
    if (e.prev != nullptr) e.prev->next = e.next;
    else head_ = e.next;
    if (e.next != nullptr) e.next->prev = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
  }

 private:
  void shutdown() override {
    // Dropping one wait may end others (its task held their connection).
    while (head_ != nullptr) {
      Entry* e = head_;
      unlink(*e);
      e->drop();
    }
  }

  Entry* head_ = nullptr;
};

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor)
      : waiting_(
            std::make_shared<Waiting>(asio::use_service<HeldWaits>(asio::query(executor, asio::execution::context)))) {}
  ~Signal() { waiting_->release(); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    pending_ = true;
    waiting_->wake();
  }

  Task<void> wait() {
    if (!pending_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            waiting_->hold(std::move(handler));
            if (slot.is_connected()) {
              // Weak: the slot may outlive this wait and the signal.
              std::weak_ptr<Waiting> weak = waiting_;
              slot.assign([weak](asio::cancellation_type) {
                if (auto w = weak.lock()) w->wake();
              });
            }
          },
          asio::use_awaitable);
    }
    pending_ = false;
  }

 private:
  class Waiting final : public HeldWaits::Entry {
   public:
    explicit Waiting(HeldWaits& registry) : registry_(registry) {}
    ~Waiting() override { registry_.unlink(*this); }

    template <typename Handler>
    void hold(Handler handler) {
      held_ = std::make_unique<Held<Handler>>(std::move(handler));
      registry_.link(*this);
    }
    // Resumes the waiter (later, from its executor's queue).
    void wake() {
      if (!held_) return;
      registry_.unlink(*this);
      auto held = std::move(held_);
      held->resume();
    }
    // The signal is gone: a waiter still held is dropped with its frame.
    void release() {
      registry_.unlink(*this);
      auto held = std::move(held_);
    }
    void drop() override { release(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void resume() = 0;
    };
    template <typename Handler>
    struct Held final : Base {
      explicit Held(Handler h) : handler(std::move(h)) {}
      void resume() override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
      }
      Handler handler;
    };
    HeldWaits& registry_;
    std::unique_ptr<Base> held_;
  };

  std::shared_ptr<Waiting> waiting_;
  bool pending_ = false;
};

struct Stream {
  Stream(int32_t id, const asio::any_io_executor& executor) : id(id), signal(executor) {}

  const int32_t id;
  // With the connection's progress limit: waits while the stream waits on
  // its client (answer bytes not taken, body bytes not sent).
  std::optional<ProgressLimit> progress;
  Request request;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  bool started = false;           // answered or handed to its handler
  bool request_complete = false;  // the client ended its side
  bool closed = false;            // the session is done with the stream

  // The request body as it arrives; `unconsumed` bytes of it are not yet
  // released to the flow-control windows, `refused` ones only to the
  // connection's.
  std::string body;
  size_t unconsumed = 0;
  size_t refused = 0;
  bool body_asked = false;
  bool reading = false;
  bool refusing = false;  // over the handler's limit: arriving bytes are dropped
  bool expect_continue = false;
  bool continue_sent = false;
  // After an answer that ended before its request: the rest of the body is
  // taken in and dropped; `drained` bytes of it so far.
  bool draining = false;
  size_t drained = 0;

  // The response body: the fixed bytes, or the current chunk of `source`.
  // `out` views `owned`, bytes that outlive the answer, or the source's own
  // buffer. DATA frames borrow it: `taken` bytes of it were framed by the
  // session, `queued` of those are in the writer's batch. The source is
  // asked for its next chunk only once the writer has written all of `out`,
  // and it is destroyed only when no batch borrows its bytes.
  std::unique_ptr<BodySource> source;
  std::string owned;
  std::string_view out;
  size_t taken = 0;
  size_t queued = 0;
  bool in_batch = false;  // the batch being written borrows `out`
  bool fetching = false;  // the stream's task is pulling `source` through the pump
  bool source_done = false;

  bool handler_running = false;
  bool waiting_for_handler = false;  // in the connection's queue of streams to start

  Signal signal;
};

}  // namespace quillmar::http::h2
