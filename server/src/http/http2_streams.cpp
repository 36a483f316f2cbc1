// Each request stream's task: its handler, its answer's body pulled through
// the shared pump, and its request's body as the handler reads it.
#include "http/http2_connection.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/number.h"
#include "core/text.h"
#include "http/body_pump.h"
#include "http/wire.h"

namespace quillmar::http::h2 {
namespace {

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

}  // namespace

void Connection::start(const std::shared_ptr<Stream>& st) {
  if (st->closed || st->started) return;
  st->started = true;
  if (st->headers_too_large) {
    const wire::FieldView fields[] = {{"date", wire::imf_fixdate_now()}, {"content-length", "0"}};
    respond(st, 431, fields, false);
    return;
  }
  // In the order they came: behind any stream already waiting.
  if (!waiting_.empty() || !handler_free()) {
    st->waiting_for_handler = true;
    waiting_.push_back(st);
    return;
  }
  run_handler(st);
}

void Connection::run_handler(const std::shared_ptr<Stream>& st) {
  const auto* expect = st->request.headers.get("expect");
  st->expect_continue = expect != nullptr && text::ascii_iequals(*expect, "100-continue") && !st->request_complete;
  st->request.body = std::make_unique<Http2BodyReader>(weak_from_this(), st);
  // Weak: the request lives inside its stream.
  st->request.client_gone = [weak = std::weak_ptr<Stream>(st)] {
    auto s = weak.lock();
    return !s || s->closed;
  };
  st->handler_running = true;
  ++handlers_running_;
  asio::co_spawn(executor_, serve_stream(shared_from_this(), st), &log_task_failure);
}

void Connection::handler_ended() {
  --handlers_running_;
  start_waiting();
}

void Connection::start_waiting() {
  // A handler that answers at once ends inside run_handler, and its end
  // comes back here: the loop further up goes on instead.
  if (starting_waiting_) return;
  starting_waiting_ = true;
  while (session_ && !waiting_.empty() && handler_free()) {
    std::shared_ptr<Stream> next = std::move(waiting_.front());
    waiting_.pop_front();
    next->waiting_for_handler = false;
    run_handler(next);
  }
  starting_waiting_ = false;
}

Task<void> Connection::serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
  Response response;
  try {
    response = co_await (*self->handler_)(st->request);
  } catch (...) {
    response = wire::answer_for_failure(std::current_exception());
  }
  st->handler_running = false;
  const Answered answered = self->answer(st, response);
  // The handler's turn ends once its answer is with the session, so the
  // streams that waited for it answer after it.
  self->handler_ended();
  if (answered.pump) co_await pump(self, st, answered.content_length);
}

Connection::Answered Connection::answer(const std::shared_ptr<Stream>& st, Response& response) {
  // A stream reset while its handler ran: the answer is dropped.
  if (st->closed || !session_) return {};

  // A missing source is an empty body, so the answer still has a length.
  if (auto* s = std::get_if<std::unique_ptr<BodySource>>(&response.body); s && !*s) response.body = std::string();
  const wire::AnswerHead head(response, st->request.method);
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
    if (with_data) {
      begin_progress(*st);
      arm_progress(*st);
    }
    respond(st, response.status, head.fields, with_data);
    return {};
  }
  auto source = std::move(std::get<std::unique_ptr<BodySource>>(response.body));
  if (!head.send_body) {
    source.reset();
    respond(st, response.status, head.fields, false);
    return {};
  }
  st->source = std::move(source);
  begin_progress(*st);
  respond(st, response.status, head.fields, true);
  return {true, head.content_length};
}

// Hands one chunk at a time to the session; the next chunk is asked for only
// when the writer has written the previous one (flow control permitting).
Task<void> Connection::pump(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st,
                            std::optional<uint64_t> declared) {
  auto gone = [&] { return st->closed || !self->session_; };
  struct Sink final : BodySink {
    Sink(Connection& c, Stream& st) : connection(c), stream(st) {}
    Task<bool> write(std::string_view chunk) override {
      if (stream.closed || !connection.session_) co_return false;
      stream.out = chunk;
      stream.taken = stream.queued = 0;
      connection.arm_progress(stream);
      nghttp2_session_resume_data(connection.session(), stream.id);
      connection.wake_writer();
      while (!stream.out.empty() && !stream.closed) co_await stream.signal.wait();
      co_return !stream.closed && connection.session_;
    }
    Connection& connection;
    Stream& stream;
  };
  Sink sink(*self, *st);
  // The source is first asked for bytes once the client can take some: a
  // stream held at a closed window then holds no file and no buffer. The
  // session calls read_data, which wakes the task, when the stream's window
  // opens; only DATA of this stream spends that window, so it stays open
  // until the first chunk goes. The progress limit runs meanwhile, as for
  // any wait on the client.
  auto window_open = [&] { return nghttp2_session_get_stream_remote_window_size(self->session(), st->id) > 0; };
  if (!gone() && !window_open()) {
    self->arm_progress(*st);
    while (!gone() && !window_open()) co_await st->signal.wait();
    if (gone()) {
      drop_source(*st);
      co_return;
    }
    disarm_progress(*st);
  }
  st->fetching = true;
  PumpEnd end = co_await pump_body(*st->source, declared, sink);
  st->fetching = false;
  if (gone()) {
    drop_source(*st);
    co_return;
  }
  st->source.reset();
  if (end != PumpEnd::Complete) {
    self->reset_stream(st->id, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  st->source_done = true;
  nghttp2_session_resume_data(self->session(), st->id);
  self->wake_writer();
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
    if (st->unconsumed > 0) nghttp2_session_consume_connection(self->session(), st->unconsumed);
    st->refused += st->unconsumed;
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
    nghttp2_submit_headers(self->session(), NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
  }
  st->reading = true;
  begin_progress(*st);
  if (st->unconsumed > 0) {
    nghttp2_session_consume(self->session(), st->id, st->unconsumed);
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

// The rest of the request is not wanted. Resetting the stream would say so,
// but a client still sending its body may then throw the whole answer away
// (curl 7.88 does), so the rest is taken in and dropped instead, under the
// progress limit, until the client ends its side. A stream that sends more
// than DRAIN_LIMIT after its answer, or one with no progress limit (the
// relay's), is reset; so is one that waits for "100 Continue" and so will
// send nothing more.
void Connection::end_request_early(Stream& st) {
  const bool drain = !st.draining && st.progress && !(st.expect_continue && !st.continue_sent);
  if (!drain) {
    st.draining = false;
    st.refusing = true;
    nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
    return;
  }
  st.draining = true;
  st.refusing = st.reading = false;
  std::string().swap(st.body);
  // What came before is released too, so the client can send the rest.
  if (st.unconsumed > 0) nghttp2_session_consume(session(), st.id, st.unconsumed);
  if (st.refused > 0) nghttp2_session_consume_stream(session(), st.id, st.refused);
  st.unconsumed = st.refused = 0;
  begin_progress(st);
  arm_progress(st);
  wake_writer();
}

}  // namespace quillmar::http::h2
