// The session's callbacks, and the frames the connection submits. They run
// inside nghttp2 calls on the connection's thread; anything that calls back
// into the session is left for after_session_calls.
#include "http/http2_connection.h"

#include <algorithm>
#include <string>

namespace quillmar::http::h2 {

bool Connection::open_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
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
  if (nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session(), NGHTTP2_FLAG_NONE, 0, WINDOW_SIZE) == 0;
}

void Connection::respond(const std::shared_ptr<Stream>& st, int status, std::span<const wire::FieldView> fields,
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
  nghttp2_submit_response(session(), st->id, nva.data(), nva.size(), with_data ? &provider : nullptr);
  wake_writer();
}

int Connection::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  const int32_t id = hd->stream_id;
  if (id > self->last_opened_) {
    self->last_opened_ = id;
    return 0;
  }
  // HEADERS of a stream that is open, or was just ended by the server, are
  // the session's to judge. Otherwise a lower id can't open a stream any
  // more: the session would only ignore the frame.
  if (id == self->last_opened_ || self->streams_.contains(id) ||
      std::find(self->cut_short_.begin(), self->cut_short_.end(), id) != self->cut_short_.end()) {
    return 0;
  }
  self->fail("the client opened stream " + std::to_string(id) + " after stream " + std::to_string(self->last_opened_));
  nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
  if (self->options_.progress_timeout.count() > 0) {
    // Raw pointers: an armed deadline belongs to an open stream of a live
    // connection (closing a stream or the connection disarms it).
    st->progress.emplace(
        self->executor_,
        [self, raw = st.get()] {
          if (self->session_ && !raw->closed) self->reset_stream(raw->id, NGHTTP2_CANCEL);
        },
        self->options_.progress_timeout, self->options_.progress_bytes);
  }
  st->request.version = Version::Http2;
  st->request.peer = self->peer_;
  self->streams_[frame->hd.stream_id] = std::move(st);
  self->restart_idle();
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
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) self->restart_idle();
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
    default: break;
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto st = self->find(id);
  if (st && st->draining) {
    self->stream_consumed_.emplace_back(id, len);
    st->drained += len;
    count_progress(*st, len);
    if (st->drained > DRAIN_LIMIT && st->drained - len <= DRAIN_LIMIT) self->answered_early_.push_back(id);
    return 0;
  }
  if (!st || st->refusing) {
    // Not for anyone; keep the connection window open for the other streams.
    self->connection_consumed_ += len;
    if (st) st->refused += len;
    return 0;
  }
  st->body.append(reinterpret_cast<const char*>(data), len);
  if (st->reading) {
    self->stream_consumed_.emplace_back(id, len);
    count_progress(*st, len);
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
  self->restart_idle();
  if (!st->request_complete) {
    self->cut_short_[self->cut_short_next_] = id;
    self->cut_short_next_ = (self->cut_short_next_ + 1) % self->cut_short_.size();
  }
  self->connection_consumed_ += st->unconsumed;
  st->unconsumed = 0;
  st->closed = true;
  disarm_progress(*st);
  if (st->waiting_for_handler) {
    st->waiting_for_handler = false;
    std::erase(self->waiting_, st);
  }
  st->signal.notify();
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) self->budget_.sent_served();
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
                              nghttp2_data_source* source, void*) {
  auto* st = static_cast<Stream*>(source->ptr);
  const size_t available = st->out.size() - st->taken;
  if (available > 0) {
    const size_t n = std::min(length, available);
    st->taken += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // What the client's windows let go; a window that lets a byte at a
    // time go moves the limit on only once the quota is reached.
    count_progress(*st, n);
    if (st->taken == st->out.size()) {
      // Everything is framed; the writer's own limit covers the rest.
      disarm_progress(*st);
      if (st->source_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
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

}  // namespace quillmar::http::h2
