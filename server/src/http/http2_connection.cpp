// The life of an HTTP/2 connection: its phases, the serving task (the read
// loop, the wait for the writer, the drain, the teardown), the writer and its
// batch, the pinger.
#include "http/http2_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <exception>
#include <span>

#include "core/log.h"

namespace quillmar::http {
namespace h2 {

// The read buffer of the calling thread, shared by its connections: each
// read is taken and handed to its session without a wait in between.
static std::span<char> thread_read_buffer() {
  thread_local std::array<char, READ_BUFFER> buffer;
  return buffer;
}

Task<Status> Connection::run(std::shared_ptr<ByteStream> stream, std::string initial,
                             std::shared_ptr<const Handler> handler, std::optional<SocketAddress> peer,
                             Http2Options options) {
  // Cancelled by the awaiting task, the read fails and the stages after it
  // must still wait for the writer, so that every stream task ends.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = std::make_shared<Connection>(std::move(stream), std::move(handler), std::move(peer), options,
                                           co_await asio::this_coro::executor);
  if (!self->open_session()) co_return Error("couldn't set up the HTTP/2 session");
  self->restart_idle();
  if (!initial.empty()) self->receive(initial.data(), initial.size());
  std::string().swap(initial);
  if (self->options_.ping_interval.count() > 0) {
    self->ping_timer_ = std::make_unique<asio::steady_timer>(self->executor_);
    asio::co_spawn(self->executor_, pinger(self), asio::detached);
  }
  try {
    co_await self->read_loop();
  } catch (const std::exception& e) {
    self->fail(std::string("the HTTP/2 connection was stopped: ") + e.what());
    self->shutdown();
  }
  co_await self->finish_writing();
  co_await self->drain();
  co_return self->teardown();
}

void Connection::move_to(Phase next) {
  switch (next) {
    case Phase::Open: return;
    case Phase::GoingAway:
    case Phase::Calming:
      if (phase_ != Phase::Open) return;
      break;
    case Phase::HalfClosed:
      if (phase_ != Phase::Calming) return;
      break;
    case Phase::Closed:
      if (phase_ == Phase::Closed) return;
      break;
  }
  phase_ = next;
  switch (next) {
    case Phase::Open:
    case Phase::GoingAway: break;
    case Phase::Calming:
      // What came with the frames past the budget is not read: the
      // connection ends.
      nghttp2_session_terminate_session(session(), NGHTTP2_ENHANCE_YOUR_CALM);
      wake_writer();
      break;
    case Phase::HalfClosed:
      stream_->shutdown_send();
      linger_.expires_after(LINGER);
      break;
    case Phase::Closed:
      stream_->close();
      if (ping_timer_) ping_timer_->cancel();
      break;
  }
}

void Connection::end_writing() {
  // The drain waits for the transport to say bytes have come, which only a
  // stream that reads when ready can do.
  const bool half_close = phase_ == Phase::Calming && stream_->reads_when_ready();
  move_to(half_close ? Phase::HalfClosed : Phase::Closed);
}

bool Connection::stopped(const asio::cancellation_state& state) {
  if (state.cancelled() == asio::cancellation_type::none) return false;
  fail("the HTTP/2 connection was stopped");
  shutdown();
  return true;
}

Task<void> Connection::read_loop() {
  // A socket is read when it has bytes, into the thread's buffer (see
  // ByteStream); other streams into a buffer of the connection.
  if (stream_->reads_when_ready()) {
    co_await read_when_ready();
  } else {
    auto own = std::make_unique<char[]>(READ_BUFFER);
    co_await read_into({own.get(), READ_BUFFER});
  }
}

// A cancellation that came while no read was pending (the last one's
// completion already queued) cancelled nothing: the next wait would then
// last until the peer sends again, which may be never. So both loops look
// for one before each wait.
Task<void> Connection::read_when_ready() {
  // A read that filled the buffer leaves more behind: read again at once,
  // but after READS_PER_TURN of them let the worker's other tasks run.
  bool more = false;
  int reads_this_turn = 0;
  while (reading()) {
    if (stopped(co_await asio::this_coro::cancellation_state)) break;
    if (!more) {
      reads_this_turn = 0;
      Status ready = co_await stream_->wait_readable();
      if (closed()) break;
      if (!ready) {
        fail(ready.error().to_string());
        shutdown();
        break;
      }
    } else if (++reads_this_turn >= READS_PER_TURN) {
      reads_this_turn = 0;
      co_await asio::post(executor_, asio::use_awaitable);
      if (closed()) break;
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
    more = **got == buffer.size();
    if (!took(**got, buffer.data())) break;
  }
}

Task<void> Connection::read_into(std::span<char> buffer) {
  while (reading()) {
    if (stopped(co_await asio::this_coro::cancellation_state)) break;
    auto got = co_await stream_->read_some(buffer);
    if (closed() || !took(got, buffer.data())) break;
  }
}

Task<void> Connection::finish_writing() {
  // What is still queued goes out (a GOAWAY, the last answers), then the
  // writer ends the connection; cancelled meanwhile, it ends at once.
  move_to(Phase::GoingAway);
  wake_writer();
  while (writer_running_) {
    stopped(co_await asio::this_coro::cancellation_state);
    co_await writer_ended_.wait();
  }
}

Task<void> Connection::drain() {
  // Closing with the client's bytes unread would make the kernel answer
  // with a reset, which often reaches the client before the GOAWAY it was
  // sent.
  while (phase_ == Phase::HalfClosed) {
    Status ready = co_await stream_->wait_readable();
    if (closed() || !ready) break;
    auto got = stream_->read_now(thread_read_buffer());
    if (!got) break;
    if (!*got) continue;
    if (**got == 0) break;
  }
}

Status Connection::teardown() {
  linger_.expires_never();
  shutdown();
  release_batch();
  // Streams still open end here: their tasks see them closed.
  auto streams = std::move(streams_);
  streams_.clear();
  ready_.clear();
  waiting_.clear();
  nghttp2_session_del(session());
  session_ = nullptr;
  idle_.expires_never();
  for (auto& [id, st] : streams) {
    st->closed = true;
    disarm_progress(*st);
    st->signal.notify();
  }
  if (error_) return Error(*error_);
  return ok_status();
}

bool Connection::took(const Result<size_t>& got, const char* data) {
  if (!got) {
    fail(got.error().to_string());
    shutdown();
    return false;
  }
  if (*got == 0) {
    // The peer is gone; nothing that is still queued can reach it.
    shutdown();
    return false;
  }
  receive(data, *got);
  return true;
}

void Connection::receive(const char* data, size_t size) {
  last_received_ = Clock::now();
  if (!budget_.take({data, size}, last_received_)) {
    calm_down();
    return;
  }
  // What the session queues meanwhile (the callbacks, the handlers that
  // answer at once) is written in one round below, not by a writer task of
  // its own: wake_writer only asks for another round while writer_running_.
  const bool writer_was_running = writer_running_;
  writer_running_ = true;
  try {
    auto rv = nghttp2_session_mem_recv(session(), reinterpret_cast<const uint8_t*>(data), size);
    if (rv < 0) {
      fail(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
      move_to(Phase::GoingAway);
    }
    after_session_calls();
  } catch (...) {
    writer_running_ = writer_was_running;
    throw;
  }
  if (writer_was_running) {
    write_again_ = true;
    return;
  }
  write_here();
}

void Connection::calm_down() {
  if (phase_ != Phase::Open) return;
  fail("the client sent " + std::to_string(budget_.idle_frames()) + " frames that did no work (" +
       std::to_string(budget_.served_frames()) + " that served a stream) within " +
       std::to_string(FrameBudget::WINDOW.count()) + " s");
  move_to(Phase::Calming);
}

void Connection::after_session_calls() {
  for (auto [id, size] : stream_consumed_) nghttp2_session_consume(session(), id, size);
  stream_consumed_.clear();
  if (connection_consumed_ > 0) {
    nghttp2_session_consume_connection(session(), connection_consumed_);
    connection_consumed_ = 0;
  }
  // Taken out first, since what they start may add to them; the lists keep
  // their room for the next call.
  if (!answered_early_.empty()) {
    boost::container::small_vector<int32_t, 8> early(answered_early_.begin(), answered_early_.end());
    answered_early_.clear();
    for (int32_t id : early) {
      auto st = find(id);
      if (st && nghttp2_session_find_stream(session(), id)) end_request_early(*st);
    }
  }
  if (!ready_.empty()) {
    boost::container::small_vector<std::shared_ptr<Stream>, 8> ready(std::make_move_iterator(ready_.begin()),
                                                                     std::make_move_iterator(ready_.end()));
    ready_.clear();
    for (auto& st : ready) start(st);
  }
}

void Connection::wake_writer() {
  if (writer_running_) {
    write_again_ = true;
    return;
  }
  if (closed() || !session_) return;
  writer_running_ = true;
  spawn_writer();
}

void Connection::spawn_writer() {
  asio::co_spawn(executor_, writer(shared_from_this()), [](std::exception_ptr failure) {
    if (failure) log::error(log::MAIN, "HTTP/2 writer failed: " + exception_text(failure));
  });
}

Connection::Round Connection::write_round() {
  write_again_ = false;
  while (batch_size_ < WRITE_BATCH) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session(), &data);
    if (n < 0) {
      fail(std::string("HTTP/2 session error: ") + nghttp2_strerror(static_cast<int>(n)));
      release_batch();
      return Round::End;
    }
    if (n == 0) break;
    // The bytes are valid only until the next call.
    batch_copy(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  after_session_calls();
  if (batch_.empty()) {
    if (write_again_) return Round::Sent;
    nghttp2_session* session = this->session();
    if (phase_ != Phase::Open || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) {
      return Round::End;
    }
    went_quiet();
    return Round::Quiet;
  }
  // What the transport takes at once goes now; only the rest waits.
  boost::container::small_vector<std::span<const char>, 16> pieces;
  batch_pieces(pieces, 0);
  Result<size_t> taken = stream_->write_now(pieces);
  if (!taken) {
    fail(taken.error().to_string());
    release_batch();
    return Round::End;
  }
  if (*taken < batch_size_) {
    batch_sent_ = *taken;
    return Round::Waits;
  }
  release_batch();
  return Round::Sent;
}

void Connection::batch_pieces(boost::container::small_vector<std::span<const char>, 16>& pieces, size_t skip) const {
  pieces.clear();
  for (const Segment& seg : batch_) {
    const char* bytes = seg.borrowed ? seg.borrowed : batch_bytes_.data() + seg.offset;
    if (skip >= seg.length) {
      skip -= seg.length;
      continue;
    }
    pieces.emplace_back(bytes + skip, seg.length - skip);
    skip = 0;
  }
}

void Connection::write_here() {
  Round round = Round::Sent;
  try {
    while (!closed() && round == Round::Sent) round = write_round();
  } catch (...) {
    writer_running_ = false;
    release_batch();
    throw;
  }
  if (round == Round::Waits) {
    if (!closed()) {
      // The writer task takes the rest; writer_running_ stays set for it.
      spawn_writer();
      return;
    }
    release_batch();
  }
  writer_running_ = false;
  if (round == Round::End) end_writing();
  writer_ended_.notify();
}

Task<void> Connection::writer(std::shared_ptr<Connection> self) {
  // Not inside the caller, which may be walking the deadlines or the streams.
  co_await asio::post(self->executor_, asio::use_awaitable);
  // Whether the connection ends with the writer: at the end of what the
  // session had to send, or on a failure.
  bool ended = false;
  bool end = false;
  try {
    // On this task's frame: a quiet connection keeps no list.
    boost::container::small_vector<std::span<const char>, 16> pieces;
    while (!self->closed()) {
      // A batch is left only when the transport took part of it.
      if (self->batch_.empty()) {
        const Round round = self->write_round();
        if (round == Round::Sent) continue;
        if (round == Round::Quiet) break;
        if (round == Round::End) {
          ended = true;
          break;
        }
      }
      self->batch_pieces(pieces, self->batch_sent_);
      if (self->options_.progress_timeout.count() > 0) {
        self->write_progress_.expires_after(self->options_.progress_timeout);
      }
      Status written = co_await self->stream_->write_gather(pieces);
      self->write_progress_.expires_never();
      self->release_batch();
      if (!written) {
        self->fail(written.error().to_string());
        end = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    self->fail(std::string("the HTTP/2 connection was stopped: ") + e.what());
    self->release_batch();
    end = true;
  }
  // A batch the reader handed over is still here when the connection closed
  // before this task ran.
  if (!self->batch_.empty()) self->release_batch();
  self->writer_running_ = false;
  if (end) {
    self->shutdown();
  } else if (ended) {
    self->end_writing();
  }
  self->writer_ended_.notify();
}

void Connection::went_quiet() {
  // A connection that goes quiet keeps no large batch from its last burst,
  // nor any batch or list at all when it has no stream. (Swapped: assigning
  // an empty string keeps the buffer.)
  if (batch_bytes_.capacity() > IDLE_BATCH_KEPT || streams_.empty()) std::string().swap(batch_bytes_);
  if (streams_.empty()) {
    std::vector<Segment>().swap(batch_);
    std::vector<std::shared_ptr<Stream>>().swap(batch_streams_);
    std::vector<std::shared_ptr<Stream>>().swap(ready_);
  }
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
  batch_sent_ = 0;
  // Taken out first, as the ready_ list is in after_session_calls.
  boost::container::small_vector<std::shared_ptr<Stream>, 8> streams(std::make_move_iterator(batch_streams_.begin()),
                                                                     std::make_move_iterator(batch_streams_.end()));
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

Task<void> Connection::pinger(std::shared_ptr<Connection> self) {
  asio::steady_timer& timer = *self->ping_timer_;
  while (!self->closed()) {
    auto due = self->last_received_ + self->options_.ping_interval;
    if (Clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    self->ping_acked_ = false;
    nghttp2_submit_ping(self->session(), NGHTTP2_FLAG_NONE, nullptr);
    self->wake_writer();
    timer.expires_after(self->options_.ping_timeout);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->closed()) break;
    if (!self->ping_acked_) {
      self->fail("keep-alive ping timed out");
      self->shutdown();
    }
  }
}

}  // namespace h2

Result<size_t> ByteStream::write_now(std::span<const std::span<const char>>) { return size_t{0}; }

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
  return serve_http2(std::move(stream), std::move(initial), std::make_shared<const Handler>(std::move(handler)),
                     std::move(peer), options);
}

Task<Status> serve_http2(std::shared_ptr<ByteStream> stream, std::string initial,
                         std::shared_ptr<const Handler> handler, std::optional<SocketAddress> peer,
                         Http2Options options) {
  return h2::Connection::run(std::move(stream), std::move(initial), std::move(handler), std::move(peer), options);
}

}  // namespace quillmar::http
