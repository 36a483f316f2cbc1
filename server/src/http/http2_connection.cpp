// The life of an HTTP/2 connection: its session, the reader, the writer and
// its batch, the pinger.
#include "http/http2_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <span>

namespace quillmar::http {
namespace h2 {

using namespace asio::experimental::awaitable_operators;

Task<Status> Connection::run(std::shared_ptr<Connection> self, std::string initial) {
  if (!self->open_session()) co_return Error("couldn't set up the HTTP/2 session");
  self->restart_idle();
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
  wake_writer();
}

void Connection::after_session_calls() {
  for (auto [id, size] : stream_consumed_) nghttp2_session_consume(session_, id, size);
  stream_consumed_.clear();
  if (connection_consumed_ > 0) {
    nghttp2_session_consume_connection(session_, connection_consumed_);
    connection_consumed_ = 0;
  }
  auto early = std::move(answered_early_);
  answered_early_.clear();
  for (int32_t id : early) {
    auto st = find(id);
    if (st && nghttp2_session_find_stream(session_, id)) end_request_early(*st);
  }
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& st : ready) start(st);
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
static std::span<char> thread_read_buffer() {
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

}  // namespace h2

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
  auto executor = co_await boost::asio::this_coro::executor;
  auto connection = std::make_shared<h2::Connection>(std::move(stream),
                                                     std::make_shared<const Handler>(std::move(handler)),
                                                     std::move(peer), options, executor);
  co_return co_await h2::Connection::run(connection, std::move(initial));
}

}  // namespace quillmar::http
