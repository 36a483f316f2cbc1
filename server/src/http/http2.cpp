// HTTP/2 server connections on nghttp2, over any ByteStream.
//
// The connection, its streams and their handlers all run on the worker thread
// of the task that serves the connection, so nothing here takes a lock or a
// strand. Three loops run side by side: the reader feeds received bytes to
// the session, the writer sends what the session has queued, and the
// optional pinger keeps an idle connection honest. Each request stream is a
// task of its own that runs its handler and the handler's body source, so a
// handler that waits (for the database, the blocking pool, the network)
// holds up no other stream and no PING.
//
// A stream's state is shared by the session's callbacks, its task and its
// body reader. The session may close a stream at any time (the client resets
// it, the connection ends); a closed stream's task drops whatever its handler
// answers and destroys its body source as soon as it regains control.
#include "http/http2.h"
#include "core/text.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/number.h"
#include "http/deadline.h"
#include "http/wire.h"

namespace quillmar::http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

constexpr uint32_t MAX_CONCURRENT_STREAMS = 200;
constexpr int32_t WINDOW_SIZE = 1024 * 1024;
constexpr uint32_t MAX_FRAME_SIZE = 16 * 1024;
constexpr uint32_t MAX_HEADER_LIST_SIZE = 16 * 1024;
// Bytes taken from the transport by one read.
constexpr size_t READ_BUFFER = 16 * 1024;
// Bytes gathered from the session before one write (frames the session
// serialised, and DATA payloads borrowed from the streams).
constexpr size_t WRITE_BATCH = 128 * 1024;
// The copied bytes a quiet connection keeps from its last burst.
constexpr size_t IDLE_BATCH_KEPT = 4 * 1024;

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
      : waiting_(std::make_shared<Waiting>(
            asio::use_service<HeldWaits>(asio::query(executor, asio::execution::context)))) {}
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

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Connection;

struct Stream {
  Stream(int32_t id, const asio::any_io_executor& executor) : id(id), signal(executor) {}

  const int32_t id;
  // Set while the stream waits on its client (answer bytes not taken, body
  // bytes not sent), with the connection's progress limit.
  std::optional<Deadline> progress;
  Request request;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  bool started = false;  // answered or handed to its handler
  bool request_complete = false;  // the client ended its side
  bool closed = false;            // the session is done with the stream

  // The request body as it arrives; `unconsumed` bytes of it are not yet
  // released to the flow-control window.
  std::string body;
  size_t unconsumed = 0;
  bool body_asked = false;
  bool reading = false;
  bool refusing = false;  // over the handler's limit: arriving bytes are dropped
  bool expect_continue = false;
  bool continue_sent = false;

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
  bool in_batch = false;   // the batch being written borrows `out`
  bool fetching = false;   // the stream's task waits on source->next()
  bool source_done = false;

  bool handler_running = false;
  bool orphaned = false;  // closed while its handler still runs

  Signal signal;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ByteStream> stream, std::shared_ptr<const Handler> handler,
             std::optional<SocketAddress> peer, Http2Options options, Executor executor)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        peer_(std::move(peer)),
        options_(options),
        executor_(std::move(executor)),
        writer_signal_(executor_),
        ping_timer_(executor_),
        idle_(executor_, [this] { on_idle(); }),
        write_progress_(executor_, [this] {
          fail("the client took no bytes of the connection for too long");
          shutdown();
        }) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  static Task<Status> run(std::shared_ptr<Connection> self, std::string initial);
  static Task<BodyRead> read_body(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st, size_t limit);

 private:
  bool open_session();
  void receive(const char* data, size_t size);
  void after_session_calls();
  void start(const std::shared_ptr<Stream>& st);
  void shutdown();
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  void wake_writer() { writer_signal_.notify(); }
  void reset_stream(int32_t id, uint32_t code) {
    if (session_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    wake_writer();
  }
  std::shared_ptr<Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  Task<void> reader();
  Task<void> read_when_ready();
  Task<void> read_into_own_buffer();
  Task<void> writer();
  // The writer's batch: bytes the session serialised, copied, and payloads
  // borrowed from the streams, in wire order.
  struct Segment {
    const char* borrowed = nullptr;  // null: `length` bytes of batch_bytes_ from `offset`
    size_t offset = 0;
    size_t length = 0;
  };
  void batch_copy(const char* data, size_t size);
  void batch_borrow(const char* data, size_t size);
  // After the batch's write (done or failed): the streams whose chunk is
  // all written may fetch the next one; closed ones drop their source.
  void release_batch();
  // Drops the source of a closed stream unless a batch still borrows it.
  static void drop_source(Stream& st) {
    if (!st.in_batch && !st.fetching) st.source.reset();
  }
  // The progress limit of `st`: armed while it waits on its client.
  void arm_progress(Stream& st) {
    if (st.progress) st.progress->expires_after(options_.progress_timeout);
  }
  static void disarm_progress(Stream& st) {
    if (st.progress) st.progress->expires_never();
  }
  // The idle limit: armed while no stream is open, moved on by every read.
  void update_idle() {
    if (options_.idle_timeout.count() <= 0) return;
    if (streams_.empty()) {
      idle_.expires_after(options_.idle_timeout);
    } else {
      idle_.expires_never();
    }
  }
  void on_idle() {
    if (!session_ || !streams_.empty()) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
  }
  Task<void> pinger();
  static Task<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);
  static Task<void> pump(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st,
                         std::optional<uint64_t> declared);
  void respond(const std::shared_ptr<Stream>& st, int status, const std::vector<Header>& fields, bool with_data);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_data(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* source, void* user);

  const std::shared_ptr<ByteStream> stream_;
  const std::shared_ptr<const Handler> handler_;
  const std::optional<SocketAddress> peer_;
  const Http2Options options_;
  const Executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  // Work the callbacks leave for after the session call that ran them.
  std::vector<std::shared_ptr<Stream>> ready_;
  std::string batch_bytes_;
  std::vector<Segment> batch_;
  size_t batch_size_ = 0;
  // The streams whose bytes the batch borrows, kept alive until it is written.
  std::vector<std::shared_ptr<Stream>> batch_streams_;
  std::vector<std::pair<int32_t, size_t>> stream_consumed_;
  size_t connection_consumed_ = 0;
  std::vector<int32_t> answered_early_;
  // Handlers still running for streams already closed. The session bounds
  // open streams; this bounds the work a client leaves behind by opening
  // streams and resetting them at once.
  size_t orphaned_handlers_ = 0;

  Signal writer_signal_;
  asio::steady_timer ping_timer_;
  Deadline idle_;
  // Armed while a write to the transport is outstanding.
  Deadline write_progress_;
  Clock::time_point last_received_ = Clock::now();
  bool ping_acked_ = true;
  bool closing_ = false;
  bool reader_done_ = false;
  std::optional<std::string> error_;
};

class Http2BodyReader final : public BodyReader {
 public:
  Http2BodyReader(std::weak_ptr<Connection> connection, std::weak_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  Task<BodyRead> read_all(size_t limit) override {
    auto connection = connection_.lock();
    auto stream = stream_.lock();
    if (!connection || !stream) {
      BodyRead gone;
      gone.outcome = BodyRead::Outcome::Failed;
      gone.error = "the connection has ended";
      co_return gone;
    }
    co_return co_await Connection::read_body(connection, stream, limit);
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::weak_ptr<Stream> stream_;
};

void log_task_failure(std::exception_ptr failure) {
  if (failure) log::error(log::MAIN, "HTTP/2 stream task failed: " + exception_text(failure));
}

bool Connection::open_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_data);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Received data is released to the window only as handlers read it.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(WINDOW_SIZE)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, WINDOW_SIZE) == 0;
}

Task<Status> Connection::run(std::shared_ptr<Connection> self, std::string initial) {
  if (!self->open_session()) co_return Error("couldn't set up the HTTP/2 session");
  self->update_idle();
  if (!initial.empty()) self->receive(initial.data(), initial.size());
  try {
    co_await (self->reader() && self->writer() && self->pinger());
  } catch (const boost::system::system_error& e) {
    // Cancelled by the awaiting task: the teardown below must run all the
    // same, so that every stream task ends.
    self->fail("the HTTP/2 connection was stopped: " + e.code().message());
  } catch (const std::exception& e) {
    self->fail(std::string("the HTTP/2 connection was stopped: ") + e.what());
  }
  self->shutdown();
  self->release_batch();

  // Streams still open end here: their tasks see them closed.
  auto streams = std::move(self->streams_);
  self->streams_.clear();
  self->ready_.clear();
  nghttp2_session_del(self->session_);
  self->session_ = nullptr;
  self->idle_.expires_never();
  for (auto& [id, st] : streams) {
    st->closed = true;
    disarm_progress(*st);
    st->signal.notify();
  }
  if (self->error_) co_return Error(*self->error_);
  co_return ok_status();
}

void Connection::receive(const char* data, size_t size) {
  last_received_ = Clock::now();
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
  if (rv < 0) {
    fail(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
    reader_done_ = true;
  }
  after_session_calls();
  update_idle();
  wake_writer();
}

void Connection::after_session_calls() {
  for (auto [id, size] : stream_consumed_) nghttp2_session_consume(session_, id, size);
  stream_consumed_.clear();
  if (connection_consumed_ > 0) {
    nghttp2_session_consume_connection(session_, connection_consumed_);
    connection_consumed_ = 0;
  }
  // An answer that ended before its request did: the rest of the request is
  // not wanted, so the client may stop sending it.
  for (int32_t id : answered_early_) {
    if (nghttp2_session_find_stream(session_, id)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
  }
  answered_early_.clear();
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& st : ready) start(st);
}

void Connection::start(const std::shared_ptr<Stream>& st) {
  if (st->closed || st->started) return;
  st->started = true;
  if (st->headers_too_large) {
    std::vector<Header> fields{{"date", wire::imf_fixdate_now()}, {"content-length", "0"}};
    respond(st, 431, fields, false);
    return;
  }
  if (orphaned_handlers_ >= MAX_CONCURRENT_STREAMS) {
    reset_stream(st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  const auto* expect = st->request.headers.get("expect");
  st->expect_continue = expect != nullptr && text::ascii_iequals(*expect, "100-continue") && !st->request_complete;
  st->request.body = std::make_unique<Http2BodyReader>(weak_from_this(), st);
  // Weak: the request lives inside its stream.
  st->request.client_gone = [weak = std::weak_ptr<Stream>(st)] {
    auto s = weak.lock();
    return !s || s->closed;
  };
  st->handler_running = true;
  asio::co_spawn(executor_, serve_stream(shared_from_this(), st), &log_task_failure);
}

void Connection::shutdown() {
  if (closing_) return;
  closing_ = true;
  stream_->close();
  writer_signal_.notify();
  ping_timer_.cancel();
}

// The read buffer of the calling thread, shared by its connections: each
// read is taken and handed to its session without a wait in between.
std::span<char> thread_read_buffer() {
  thread_local std::array<char, READ_BUFFER> buffer;
  return buffer;
}

Task<void> Connection::reader() {
  if (stream_->reads_when_ready()) {
    co_await read_when_ready();
  } else {
    co_await read_into_own_buffer();
  }
  reader_done_ = true;
  wake_writer();
}

Task<void> Connection::read_when_ready() {
  // A read that filled the buffer leaves more behind: read again at once.
  bool more = false;
  while (!closing_ && !reader_done_ && nghttp2_session_want_read(session_)) {
    if (!more) {
      Status ready = co_await stream_->wait_readable();
      if (closing_) break;
      if (!ready) {
        fail(ready.error().to_string());
        shutdown();
        break;
      }
    }
    std::span<char> buffer = thread_read_buffer();
    auto got = stream_->read_now(buffer);
    if (!got) {
      fail(got.error().to_string());
      shutdown();
      break;
    }
    more = false;
    if (!*got) continue;  // woken with nothing to read after all
    if (**got == 0) {
      // The peer is gone; nothing that is still queued can reach it.
      shutdown();
      break;
    }
    more = **got == buffer.size();
    receive(buffer.data(), **got);
  }
}

Task<void> Connection::read_into_own_buffer() {
  std::vector<char> buffer(READ_BUFFER);
  while (!closing_ && !reader_done_ && nghttp2_session_want_read(session_)) {
    auto got = co_await stream_->read_some(buffer);
    if (closing_) break;
    if (!got) {
      fail(got.error().to_string());
      shutdown();
      break;
    }
    if (*got == 0) {
      // The peer is gone; nothing that is still queued can reach it.
      shutdown();
      break;
    }
    receive(buffer.data(), *got);
  }
}

Task<void> Connection::writer() {
  std::vector<std::span<const char>> pieces;
  while (!closing_) {
    while (batch_size_ < WRITE_BATCH) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(std::string("HTTP/2 session error: ") + nghttp2_strerror(static_cast<int>(n)));
        release_batch();
        shutdown();
        co_return;
      }
      if (n == 0) break;
      // The bytes are valid only until the next call.
      batch_copy(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    after_session_calls();
    if (batch_.empty()) {
      if (reader_done_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
      // A connection that goes quiet keeps no large batch from its last burst.
      if (batch_bytes_.capacity() > IDLE_BATCH_KEPT) batch_bytes_ = std::string();
      co_await writer_signal_.wait();
      continue;
    }
    pieces.clear();
    for (const Segment& seg : batch_) {
      pieces.emplace_back(seg.borrowed ? seg.borrowed : batch_bytes_.data() + seg.offset, seg.length);
    }
    if (options_.progress_timeout.count() > 0) write_progress_.expires_after(options_.progress_timeout);
    auto written = co_await stream_->write_gather(pieces);
    write_progress_.expires_never();
    release_batch();
    if (!written) {
      fail(written.error().to_string());
      break;
    }
  }
  shutdown();
}

void Connection::batch_copy(const char* data, size_t size) {
  if (size == 0) return;
  if (!batch_.empty() && batch_.back().borrowed == nullptr) {
    batch_.back().length += size;
  } else {
    batch_.push_back({nullptr, batch_bytes_.size(), size});
  }
  batch_bytes_.append(data, size);
  batch_size_ += size;
}

void Connection::batch_borrow(const char* data, size_t size) {
  if (size == 0) return;
  batch_.push_back({data, 0, size});
  batch_size_ += size;
}

void Connection::release_batch() {
  batch_.clear();
  batch_bytes_.clear();
  batch_size_ = 0;
  auto streams = std::move(batch_streams_);
  batch_streams_.clear();
  for (auto& st : streams) {
    st->in_batch = false;
    if (!st->out.empty() && st->queued == st->out.size()) {
      // Every byte of the chunk is on its way: its buffer is the source's again.
      st->out = {};
      st->taken = st->queued = 0;
      std::string().swap(st->owned);
      if (!st->source_done) st->signal.notify();
    }
    if (st->closed) drop_source(*st);
  }
}

Task<void> Connection::pinger() {
  if (options_.ping_interval.count() <= 0) co_return;
  while (!closing_) {
    auto due = last_received_ + options_.ping_interval;
    if (Clock::now() < due) {
      ping_timer_.expires_at(due);
      co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ping_acked_ = false;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    wake_writer();
    ping_timer_.expires_after(options_.ping_timeout);
    co_await ping_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closing_) break;
    if (!ping_acked_) {
      fail("keep-alive ping timed out");
      shutdown();
    }
  }
}

Task<void> Connection::serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
  Response response;
  try {
    response = co_await (*self->handler_)(st->request);
  } catch (...) {
    response = wire::answer_for_failure(std::current_exception());
  }
  st->handler_running = false;
  if (st->orphaned) --self->orphaned_handlers_;
  // A stream reset while its handler ran: the answer is dropped.
  if (st->closed || !self->session_) co_return;

  // A missing source is an empty body, so the answer still has a length.
  if (auto* s = std::get_if<std::unique_ptr<BodySource>>(&response.body); s && !*s) response.body = std::string();
  wire::AnswerHead head = wire::answer_head(response, st->request.method);
  if (auto fixed = response.fixed_body()) {
    bool with_data = head.send_body && !fixed->empty();
    if (with_data) {
      if (auto* owned = std::get_if<std::string>(&response.body)) {
        st->owned = std::move(*owned);
        st->out = st->owned;
      } else {
        st->out = *fixed;  // static bytes: borrowed, not copied
      }
      st->source_done = true;
    }
    self->respond(st, response.status, head.fields, with_data);
    if (with_data) self->arm_progress(*st);
    co_return;
  }
  auto source = std::move(std::get<std::unique_ptr<BodySource>>(response.body));
  if (!head.send_body) {
    source.reset();
    self->respond(st, response.status, head.fields, false);
    co_return;
  }
  st->source = std::move(source);
  self->respond(st, response.status, head.fields, true);
  co_await pump(self, st, head.content_length);
}

void Connection::respond(const std::shared_ptr<Stream>& st, int status, const std::vector<Header>& fields,
                         bool with_data) {
  const std::string status_text = std::to_string(status);
  static const std::string STATUS = ":status";
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  nva.push_back(field(STATUS, status_text));
  for (const auto& f : fields) nva.push_back(field(f.name, f.value));
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &read_data;
  // The session copies the fields; the provider's stream stays in streams_
  // until the session closes it, so it outlives every read_data call.
  nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), with_data ? &provider : nullptr);
  wake_writer();
}

// Hands one chunk at a time to the session; the next chunk is asked for only
// when the writer has written the previous one (flow control permitting).
Task<void> Connection::pump(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st,
                            std::optional<uint64_t> declared) {
  uint64_t produced = 0;
  auto gone = [&] { return st->closed || !self->session_; };
  while (true) {
    while (!st->out.empty() && !st->closed) co_await st->signal.wait();
    if (gone()) {
      drop_source(*st);
      co_return;
    }

    Result<std::optional<std::string_view>> next;
    bool threw = false;
    st->fetching = true;
    try {
      next = co_await st->source->next();
    } catch (const std::exception& e) {
      log::debug(log::MAIN, std::string("response body failed: ") + e.what());
      threw = true;
    }
    st->fetching = false;
    if (gone()) {
      drop_source(*st);
      co_return;
    }
    if (threw || !next) {
      if (!threw) log::debug(log::MAIN, "response body failed: " + next.error().to_string());
      st->source.reset();
      self->reset_stream(st->id, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!next->has_value()) {
      st->source.reset();
      if (declared && produced != *declared) {
        self->reset_stream(st->id, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      st->source_done = true;
      nghttp2_session_resume_data(self->session_, st->id);
      self->wake_writer();
      co_return;
    }
    const std::string_view chunk = **next;
    produced += chunk.size();
    if (declared && produced > *declared) {
      st->source.reset();
      self->reset_stream(st->id, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (chunk.empty()) continue;
    st->out = chunk;
    st->taken = st->queued = 0;
    self->arm_progress(*st);
    nghttp2_session_resume_data(self->session_, st->id);
    self->wake_writer();
  }
}

Task<BodyRead> Connection::read_body(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st, size_t limit) {
  BodyRead result;
  auto failed = [&result](std::string why) {
    result.outcome = BodyRead::Outcome::Failed;
    result.error = std::move(why);
  };
  if (st->body_asked) {
    failed("the request body was already read");
    co_return result;
  }
  st->body_asked = true;
  if (!self->session_ || (st->closed && !st->request_complete)) {
    failed("the stream was reset");
    co_return result;
  }
  auto too_large = [&] {
    // Further bytes are dropped; the end of the answer resets the stream.
    st->refusing = true;
    st->reading = false;
    st->body.clear();
    if (st->unconsumed > 0) nghttp2_session_consume_connection(self->session_, st->unconsumed);
    st->unconsumed = 0;
    self->wake_writer();
    result.outcome = BodyRead::Outcome::TooLarge;
  };
  if (const auto* length = st->request.headers.get("content-length")) {
    auto declared = number::parse_digits(*length);
    if (declared && *declared > limit) {
      too_large();
      co_return result;
    }
  }
  if (st->expect_continue && !st->continue_sent && !st->request_complete) {
    st->continue_sent = true;
    static const std::string STATUS = ":status";
    static const std::string CONTINUE = "100";
    nghttp2_nv nv = field(STATUS, CONTINUE);
    nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
  }
  st->reading = true;
  if (st->unconsumed > 0) {
    nghttp2_session_consume(self->session_, st->id, st->unconsumed);
    st->unconsumed = 0;
  }
  self->wake_writer();
  while (true) {
    if (st->body.size() > limit) {
      too_large();
      co_return result;
    }
    if (st->request_complete) {
      result.data = std::move(st->body);
      co_return result;
    }
    if (st->closed || !self->session_) {
      failed("the stream was reset");
      co_return result;
    }
    self->arm_progress(*st);
    co_await st->signal.wait();
    disarm_progress(*st);
  }
}

// Session callbacks. They run inside nghttp2 calls on the connection's thread; anything
// that calls back into the session is left for after_session_calls.

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
  if (self->options_.progress_timeout.count() > 0) {
    // Raw pointers: an armed deadline belongs to an open stream of a live
    // connection (closing a stream or the connection disarms it).
    st->progress.emplace(self->executor_, [self, raw = st.get()] {
      if (self->session_ && !raw->closed) self->reset_stream(raw->id, NGHTTP2_CANCEL);
    });
  }
  st->request.version = Version::Http2;
  st->request.peer = self->peer_;
  self->streams_[frame->hd.stream_id] = std::move(st);
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = self->find(frame->hd.stream_id);
  if (!st || st->headers_too_large) return 0;
  st->header_bytes += namelen + valuelen + 32;  // as the peer counts against our limit
  if (st->header_bytes > MAX_HEADER_LIST_SIZE) {
    // Refused as soon as the list passes the limit, not at the end of its
    // block: what was kept is dropped, and the rest of the block is only
    // decoded (the compression state needs it), never kept.
    st->headers_too_large = true;
    st->request.headers = Headers();
    self->ready_.push_back(st);
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->request.method = std::move(v);
  } else if (n == ":path") {
    st->request.set_target(std::move(v));
  } else if (!n.empty() && n.front() != ':') {
    st->request.headers.add(n, std::move(v));
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto st = self->find(frame->hd.stream_id);
      if (!st) break;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->ready_.push_back(st);
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->request_complete = true;
        st->signal.notify();
      }
      break;
    }
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->ping_acked_ = true;
      break;
    case NGHTTP2_GOAWAY:
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        self->fail(std::string("the peer ended the connection: ") + nghttp2_http2_strerror(frame->goaway.error_code));
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto st = self->find(id);
  if (!st || st->refusing) {
    // Not for anyone; keep the connection window open for the other streams.
    self->connection_consumed_ += len;
    return 0;
  }
  st->body.append(reinterpret_cast<const char*>(data), len);
  if (st->reading) {
    self->stream_consumed_.emplace_back(id, len);
    st->signal.notify();
  } else {
    st->unconsumed += len;
  }
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  self->connection_consumed_ += st->unconsumed;
  st->unconsumed = 0;
  st->closed = true;
  disarm_progress(*st);
  if (st->handler_running && !st->orphaned) {
    st->orphaned = true;
    ++self->orphaned_handlers_;
  }
  st->signal.notify();
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto st = self->find(frame->hd.stream_id);
    if (st && !st->request_complete) self->answered_early_.push_back(st->id);
  } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    self->fail(std::string("HTTP/2 protocol error: ") + nghttp2_http2_strerror(frame->goaway.error_code));
  }
  return 0;
}

// Frames the next bytes of the stream's chunk without copying them: the
// session calls send_data for the frame, which borrows them into the batch.
ssize_t Connection::read_data(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* st = static_cast<Stream*>(source->ptr);
  const size_t available = st->out.size() - st->taken;
  if (available > 0) {
    const size_t n = std::min(length, available);
    st->taken += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st->taken == st->out.size()) {
      // Everything is framed; the writer's own limit covers the rest.
      disarm_progress(*st);
      if (st->source_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      // The client's window let bytes go: the limit starts again.
      self->arm_progress(*st);
    }
    return static_cast<ssize_t>(n);
  }
  if (st->source_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // The chunk is framed but not yet written: the writer lets the stream's
  // task fetch the next one once it is.
  if (st->out.empty()) st->signal.notify();
  return NGHTTP2_ERR_DEFERRED;
}

int Connection::send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                          nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* st = static_cast<Stream*>(source->ptr);
  if (st->queued + length > st->out.size()) return NGHTTP2_ERR_CALLBACK_FAILURE;
  self->batch_copy(reinterpret_cast<const char*>(framehd), 9);
  const size_t padlen = frame->data.padlen;
  if (padlen > 0) {
    const char pad_length = static_cast<char>(padlen - 1);
    self->batch_copy(&pad_length, 1);
  }
  self->batch_borrow(st->out.data() + st->queued, length);
  st->queued += length;
  if (padlen > 1) {
    const std::string zeros(padlen - 1, '\0');
    self->batch_copy(zeros.data(), zeros.size());
  }
  if (!st->in_batch) {
    // The session may close the stream once this frame is out; the batch
    // keeps it, and the bytes it lends, until they are written.
    auto kept = self->find(frame->hd.stream_id);
    if (!kept) return NGHTTP2_ERR_CALLBACK_FAILURE;
    st->in_batch = true;
    self->batch_streams_.push_back(std::move(kept));
  }
  // A full batch goes out before the session frames more.
  return self->batch_size_ >= WRITE_BATCH ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace

Task<Status> ByteStream::write_gather(std::span<const std::span<const char>> pieces) {
  std::string joined;
  size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  joined.reserve(total);
  for (auto piece : pieces) joined.append(piece.data(), piece.size());
  co_return co_await write_all(joined);
}

Task<Status> serve_http2(std::shared_ptr<ByteStream> stream, std::string initial, Handler handler,
                         std::optional<SocketAddress> peer, Http2Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(std::move(stream), std::make_shared<const Handler>(std::move(handler)),
                                                 std::move(peer), options, executor);
  co_return co_await Connection::run(connection, std::move(initial));
}

}  // namespace quillmar::http
