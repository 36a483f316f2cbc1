// HTTP/1.1 connections: Beast parses the requests, the answers are written by
// hand so that every header name goes out in lower case.
//
// One request at a time, in a loop, on the worker thread of the connection.
// A request body is read only when the handler asks for it; what is left
// unread is read and thrown away after the answer when it is small,
// otherwise the connection closes. The header of each request must arrive
// within a time limit (shorter for the first request than for an idle
// keep-alive connection), checked by the connection's coarse deadline;
// nothing limits how long a body or an answer may take, since a media
// stream lasts hours, only how slowly either moves while it waits on the
// client (the progress limit, a rate).
// Answers go out through Http1Writer, a body that comes as spans of a file
// (a file answer) with sendfile from this thread, without a copy.
#include "http/http1.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <memory_resource>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "http/body_pump.h"
#include "http/connection_table.h"
#include "http/deadline.h"
#include "http/http1_head.h"
#include "http/http1_writer.h"
#include "http/progress_meter.h"
#include "http/wire.h"

namespace quillmar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;

namespace {

// The most the read buffer may hold: a header block is limited below this,
// and a chunk-size line or trailer block that never ends fails the read
// instead of growing the buffer.
constexpr size_t READ_BUFFER_LIMIT = 64 * 1024;
constexpr uint32_t HEADER_LIMIT = 16 * 1024;
constexpr size_t MAX_FIELDS = 100;
// An unread request body up to this size is read and dropped so that the
// connection can serve the next request; a longer one closes the connection.
constexpr uint64_t DRAIN_LIMIT = 1024 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the client gets the answer instead of a reset.
constexpr std::chrono::seconds LINGER{1};
// Room of a connection's own for one request's target and Beast's copies of
// its fields: enough for a short request; a longer one takes heap blocks.
constexpr size_t FIELD_MEMORY = 512;
// Requests a connection serves before it lets the worker's other tasks run:
// pipelined requests that came whole, and answers the socket takes at once,
// never wait, so nothing else would.
constexpr int REQUESTS_PER_TURN = 16;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string initial, const SocketAddress& peer, std::shared_ptr<const Handler> handler,
             const FrontOptions& options, std::shared_ptr<ConnectionSlot> slot)
      : stream_(std::move(socket)),
        deadline_(stream_.get_executor(), [this] { expire(); }),
        progress_(
            stream_.get_executor(), [this] { abort(); }, options.progress_timeout, options.progress_bytes),
        writer_(stream_, progress_),
        options_(options),
        peer_(peer),
        handler_(std::move(handler)),
        watch_(std::move(slot), stream_) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer_.commit(initial.size());
  }

  Task<void> run();
  Task<BodyRead> read_body(uint64_t generation, size_t limit);

  // Whether the client closed its side: a peek that finds the end of the
  // stream or an error, without waiting and without taking any byte.
  bool peer_closed() {
    char byte;
    const ssize_t n = ::recv(stream_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  using FieldAllocator = std::pmr::polymorphic_allocator<char>;
  using Parser = bhttp::request_parser<bhttp::buffer_body, FieldAllocator>;

  // One read of body bytes, under the progress limit.
  Task<boost::system::error_code> read_body_some() {
    progress_.wait();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    progress_.stop_waiting();
    progress_.moved(n);
    if (ec == bhttp::error::need_buffer) ec = {};
    co_return ec;
  }
  bool parse_buffered_header(boost::system::error_code& ec);
  Task<boost::system::error_code> read_header();
  // What comes before the next request line.
  enum class Lead { Request, TooLong, Ended };
  Task<Lead> skip_empty_lines();
  Task<void> reject(int status);
  // The buffer's first line up to its LF, for telling a version error apart.
  std::string_view first_line() const {
    auto bytes = buffer_.data();
    std::string_view view(static_cast<const char*>(bytes.data()), bytes.size());
    return view.substr(0, view.find('\n'));
  }
  Task<bool> answer(const Request& request, Response& response, bool keep_alive);
  Task<bool> stream_body(BodySource& source, const wire::AnswerHead& head, bool chunked);
  Task<bool> drain_body();
  Task<void> close_gracefully();

  // A deadline that passes closes the socket, so whatever waits on it ends.
  void expire() {
    boost::system::error_code ignored;
    stream_.close(ignored);
  }
  // A client too slow for the progress limit is reset: what the socket
  // still holds for it (megabytes of an answer) is dropped at once, rather
  // than sent on to it for minutes after a close.
  void abort() {
    boost::system::error_code ignored;
    stream_.set_option(tcp::socket::linger(true, 0), ignored);
    stream_.close(ignored);
  }
  void close() {
    deadline_.expires_never();
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

  tcp::socket stream_;
  // The header's limits and the close's linger.
  Deadline deadline_;
  // A request body's reads, an answer's writes, the drain after an answer;
  // begun again for each of them.
  ProgressLimit progress_;
  Http1Writer writer_;
  const FrontOptions options_;
  beast::flat_buffer buffer_{READ_BUFFER_LIMIT};
  const SocketAddress peer_;
  const std::shared_ptr<const Handler> handler_;
  // What the parser stores (target, fields) is placed in field_memory_,
  // which starts over with each request.
  std::array<std::byte, FIELD_MEMORY> field_buffer_;
  std::pmr::monotonic_buffer_resource field_memory_{field_buffer_.data(), field_buffer_.size()};
  std::optional<Parser> parser_;
  std::string head_out_;
  // Tells a body reader of an earlier request that its body is gone.
  uint64_t generation_ = 0;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_asked_ = false;
  // Set when part of a request body is left unread in a way that can't be
  // skipped, so the connection can't carry another request.
  bool must_close_ = false;
  // Lets the listener close the socket to make room until the first
  // request's header is complete.
  SocketWatch watch_;
};

class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(std::shared_ptr<Connection> connection, uint64_t generation)
      : connection_(std::move(connection)), generation_(generation) {}
  Task<BodyRead> read_all(size_t limit) override { co_return co_await connection_->read_body(generation_, limit); }

 private:
  std::shared_ptr<Connection> connection_;
  uint64_t generation_;
};

Task<void> Connection::run() {
  bool first = true;
  for (int served = 1;; ++served) {
    if (served % REQUESTS_PER_TURN == 0) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    parser_.reset();
    field_memory_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&field_memory_)));
    parser_->header_limit(HEADER_LIMIT);
    parser_->body_limit(boost::none);  // the handler passes its own limit
    ++generation_;
    expect_continue_ = continue_sent_ = body_asked_ = must_close_ = false;

    deadline_.expires_after(first ? options_.first_header_timeout : options_.keep_alive_timeout);
    const Lead lead = co_await skip_empty_lines();
    if (lead == Lead::TooLong) {
      co_await reject(400);
      co_return;
    }
    if (lead == Lead::Ended) co_return;
    // A header that came whole in the read before is parsed without a task.
    boost::system::error_code ec;
    if (!parse_buffered_header(ec)) ec = co_await read_header();
    deadline_.expires_never();
    if (first && !ec) watch_.head_arrived();
    first = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await reject(431);
      } else if (ec == bhttp::error::bad_version) {
        // Only a well-formed request line naming another version gets 505;
        // a bare LF or a space in the target fails here too.
        co_await reject(wire::names_other_version(first_line()) ? 505 : 400);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await reject(400);
      }
      co_return;
    }

    auto& message = parser_->get();
    size_t fields = 0;
    size_t hosts = 0;
    bool transfer_coded = false;
    for (const auto& field : message) {
      ++fields;
      hosts += field.name() == bhttp::field::host;
      transfer_coded = transfer_coded || field.name() == bhttp::field::transfer_encoding;
    }
    if (fields > MAX_FIELDS) {
      co_await reject(431);
      co_return;
    }
    // A transfer coding other than chunked last leaves the body's end
    // unknown; its bytes must not be read as the next request. Exactly one
    // host field on HTTP/1.1, at most one on 1.0.
    if ((transfer_coded && !parser_->chunked()) || hosts > 1 || (hosts == 0 && message.version() == 11)) {
      co_await reject(400);
      co_return;
    }
    Request request(std::make_unique<Http1BodyReader>(shared_from_this(), generation_));
    request.method = std::string(message.method_string());
    request.set_target(std::string(wire::origin_form(message.target())));
    request.version = message.version() == 10 ? Version::Http10 : Version::Http11;
    for (const auto& field : message) request.headers.add(field.name_string(), std::string(field.value()));
    request.peer = peer_;
    const auto* expect = request.headers.get("expect");
    expect_continue_ = message.version() == 11 && expect != nullptr && text::ascii_iequals(*expect, "100-continue");
    // The request is served inside this loop, so the connection outlives
    // every call made on the serving task.
    request.client_gone = [this] { return peer_closed(); };
    const bool keep_alive = parser_->keep_alive();

    Response response;
    try {
      response = co_await (*handler_)(request);
    } catch (...) {
      response = wire::answer_for_failure(std::current_exception());
    }
    if (!co_await answer(request, response, keep_alive)) co_return;
  }
}

// Drops the empty lines a client may send before a request line (CRLF or a
// bare LF each), reading more while the buffer holds nothing else. A client
// that ends its side here has sent its last request: the connection ends at
// once (another read would wait for the deadline, as the end was already
// taken).
Task<Connection::Lead> Connection::skip_empty_lines() {
  size_t skipped = 0;
  while (true) {
    auto bytes = buffer_.data();
    std::string_view view(static_cast<const char*>(bytes.data()), bytes.size());
    size_t n = 0;
    while (n < view.size()) {
      if (view[n] == '\n') {
        ++n;
      } else if (view[n] == '\r' && n + 1 < view.size() && view[n + 1] == '\n') {
        n += 2;
      } else {
        break;
      }
    }
    buffer_.consume(n);
    skipped += n;
    if (skipped > HEADER_LIMIT) co_return Lead::TooLong;
    // Something else comes first (or a lone CR that the next byte decides).
    if (buffer_.size() > 0 && !(buffer_.size() == 1 && view.back() == '\r')) co_return Lead::Request;
    auto space = buffer_.prepare(4096);
    auto [ec, got] = co_await stream_.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Lead::Ended;
    buffer_.commit(got);
  }
}

// Feeds the parser what the buffer holds: true when that settles the header
// (complete, or failed with `ec`), false when it needs more bytes.
bool Connection::parse_buffered_header(boost::system::error_code& ec) {
  Parser& parser = *parser_;
  while (!parser.is_header_done()) {
    if (buffer_.size() == 0) return false;
    const size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

// Reads until the parser has the whole header, with the outcomes of Beast's
// async_read_header; what is already buffered is parsed on this thread, and
// only a read that has to wait for the client suspends.
Task<boost::system::error_code> Connection::read_header() {
  Parser& parser = *parser_;
  boost::system::error_code ec;
  while (!parse_buffered_header(ec)) {
    const size_t room = beast::read_size(buffer_, READ_BUFFER_LIMIT);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [read_ec, got] = co_await stream_.async_read_some(buffer_.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer_.commit(got);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : bhttp::error::partial_message;
    }
    if (read_ec) co_return read_ec;
  }
  co_return ec;
}

Task<BodyRead> Connection::read_body(uint64_t generation, size_t limit) {
  BodyRead result;
  if (generation != generation_ || body_asked_) {
    result.outcome = BodyRead::Outcome::Failed;
    result.error = "the request body was already read";
    co_return result;
  }
  body_asked_ = true;
  Parser& parser = *parser_;
  if (parser.is_done()) co_return result;
  progress_.begin();
  if (auto length = parser.content_length(); length && *length > limit) {
    must_close_ = true;
    result.outcome = BodyRead::Outcome::TooLarge;
    co_return result;
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await writer_.write(asio::buffer(CONTINUE))) {
      must_close_ = true;
      result.outcome = BodyRead::Outcome::Failed;
      result.error = "the connection broke";
      co_return result;
    }
  }
  std::string data;
  std::array<char, 16 * 1024> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto ec = co_await read_body_some();
    if (ec) {
      must_close_ = true;
      result.outcome = BodyRead::Outcome::Failed;
      result.error = ec.message();
      co_return result;
    }
    size_t got = chunk.size() - parser.get().body().size;
    if (data.size() + got > limit) {
      must_close_ = true;
      result.outcome = BodyRead::Outcome::TooLarge;
      co_return result;
    }
    data.append(chunk.data(), got);
  }
  result.data = std::move(data);
  co_return result;
}

Task<void> Connection::reject(int status) {
  progress_.begin();
  // An empty answer's head: "date" and "content-length: 0", then the close.
  const Response response(status, std::string());
  const wire::AnswerHead head(response, "GET");
  write_head(head_out_, status, head, framing_fields(false, true, Version::Http11));
  if (co_await writer_.write(asio::buffer(head_out_))) co_await close_gracefully();
}

// Writes the answer; true when the connection can carry another request.
Task<bool> Connection::answer(const Request& request, Response& response, bool keep_alive) {
  // A missing source is an empty body, so the answer still has a length.
  if (auto* s = std::get_if<std::unique_ptr<BodySource>>(&response.body); s && !*s) response.body = std::string();
  const wire::AnswerHead head(response, request.method);
  std::unique_ptr<BodySource> source;
  if (auto* streamed = std::get_if<std::unique_ptr<BodySource>>(&response.body)) {
    // A HEAD answer or a bodiless status drops the source unread.
    if (head.send_body) source = std::move(*streamed);
    streamed->reset();
  }

  bool close_after = !keep_alive || must_close_;
  const bool body_pending = !parser_->is_done();
  if (body_pending) {
    // A client waiting for "100 Continue" may or may not send its body now;
    // the next request could not be told from it.
    auto remaining = parser_->content_length_remaining();
    if ((expect_continue_ && !continue_sent_) || (remaining && *remaining > DRAIN_LIMIT)) close_after = true;
  }
  bool chunked = false;
  if (source && !head.content_length) {
    if (request.version == Version::Http11) {
      chunked = true;
    } else {
      close_after = true;  // an HTTP/1.0 client reads to the end of the connection
    }
  }

  // The head is written into the connection's own buffer, which keeps its
  // room from one answer to the next.
  std::string& out = head_out_;
  progress_.begin();
  write_head(out, response.status, head, framing_fields(chunked, close_after, request.version));

  if (!source) {
    const std::optional<std::string_view> fixed = response.fixed_body();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::const_buffer()};
    if (head.send_body && fixed) buffers[1] = asio::buffer(fixed->data(), fixed->size());
    Http1Writer::Gather gather(buffers);
    if (!writer_.send_now(gather)) co_return false;
    if (gather.left > 0 && !co_await writer_.send_rest(gather)) co_return false;
  } else {
    // A file's bytes go out with sendfile unless the body is chunked.
    const bool sends_file = !chunked && source->offers_extents();
    bool head_sent;
    if (sends_file) {
      head_sent = co_await writer_.send_head_before_file(out);
    } else {
      head_sent = co_await writer_.write(asio::buffer(out));
    }
    if (!head_sent) co_return false;
    bool complete = co_await stream_body(*source, head, chunked);
    // The source learns by its destruction that the answer has ended.
    source.reset();
    if (!complete) {
      close();
      co_return false;
    }
  }

  if (close_after) {
    co_await close_gracefully();
    co_return false;
  }
  if (body_pending && !co_await drain_body()) {
    // The answer is out: let the client read it rather than meet a reset.
    co_await close_gracefully();
    co_return false;
  }
  co_return true;
}

// Pulls the body one chunk at a time: the next chunk is asked for only once
// the previous one is written. False when the answer broke off (the source
// failed, the client went away, the source gave a length other than declared).
Task<bool> Connection::stream_body(BodySource& source, const wire::AnswerHead& head, bool chunked) {
  struct Sink final : BodySink {
    Sink(Connection& c, bool chunked) : connection(c), chunked(chunked) {}
    Task<bool> write(std::string_view chunk) override {
      if (!chunked) co_return co_await connection.writer_.write(asio::buffer(chunk.data(), chunk.size()));
      char size_line[24];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
      std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line, static_cast<size_t>(len)),
                                                asio::buffer(chunk.data(), chunk.size()), asio::buffer("\r\n", 2)};
      co_return co_await connection.writer_.write(buffers);
    }
    bool sends_files() const override { return !chunked; }
    Task<bool> write_file(const FileExtent& extent) override {
      co_return co_await connection.writer_.send_file(extent);
    }
    Connection& connection;
    const bool chunked;
  };
  Sink sink(*this, chunked);
  if (co_await pump_body(source, head.content_length, sink) != PumpEnd::Complete) co_return false;
  if (chunked) co_return co_await writer_.write(asio::buffer("0\r\n\r\n", 5));
  co_return true;
}

// Reads and drops what is left of the request body; false when it is longer
// than DRAIN_LIMIT or the connection broke.
Task<bool> Connection::drain_body() {
  Parser& parser = *parser_;
  std::array<char, 16 * 1024> scratch;
  uint64_t total = 0;
  progress_.begin();
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto ec = co_await read_body_some();
    if (ec) co_return false;
    total += scratch.size() - parser.get().body().size;
    if (total > DRAIN_LIMIT) co_return false;
  }
  co_return true;
}

Task<void> Connection::close_gracefully() {
  boost::system::error_code ignored;
  stream_.shutdown(tcp::socket::shutdown_send, ignored);
  deadline_.expires_after(LINGER);
  std::array<char, 16 * 1024> scratch;
  uint64_t total = 0;
  while (total <= DRAIN_LIMIT) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
  close();
}

}  // namespace

Task<void> serve_http1(tcp::socket socket, std::string initial, const SocketAddress& peer,
                       std::shared_ptr<const Handler> handler, FrontOptions options,
                       std::shared_ptr<ConnectionSlot> slot) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(initial), peer, std::move(handler),
                                                 options, std::move(slot));
  co_await connection->run();
}

}  // namespace quillmar::http
