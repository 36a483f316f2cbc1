// One HTTP/2 server connection on nghttp2.
//
// The connection, its streams and their handlers all run on the worker thread
// of the task that serves the connection, so nothing here takes a lock or a
// strand. That task reads: it feeds received bytes to the session, and
// writes what that made the session queue (the answers of handlers that
// answer at once among it) while the transport takes it without waiting.
// The writer, which sends what the session queues at other times or what
// has to wait for the transport, is a task that runs only while there is
// something to send, and the optional pinger, which keeps an idle
// connection honest, is a task of its own. Each request stream is a
// task of its own that runs its handler and the handler's body source, so a
// handler that waits (for the database, the blocking pool, the network)
// holds up no other stream and no PING; up to Http2Options::handlers_at_once
// handlers run at once, and the streams past them wait in order for their
// turn. An idle connection thus holds one task, waiting for bytes, and its
// session.
//
// The reader takes a bounded share of its worker at a time (READS_PER_TURN)
// and walks what it reads through a FrameBudget before the session sees it,
// so that a client sending frames without pause neither starves the other
// connections of the worker nor keeps its own for long.
//
// The connection goes through the phases of Connection::Phase in order,
// never back, and only through Connection::move_to: Open while the reader
// reads; GoingAway once it has stopped, while the writer sends what the
// session still has queued (a GOAWAY, the last answers) before the
// transport closes; Calming instead for a client past its budget, whose
// GOAWAY is followed by a half-close; HalfClosed while what such a client
// still sends is read and dropped; Closed once the transport is closed,
// which any phase may go to at once (the peer's end, a failure, a deadline,
// the awaiting task's cancellation). The serving task is the read loop,
// then the wait for the writer, the drain of a half-closed connection and
// the teardown, which ends the streams still open.
//
// A stream's state is shared by the session's callbacks, its task and its
// body reader. The session may close a stream at any time (the client resets
// it, the connection ends); a closed stream's task drops whatever its handler
// answers and destroys its body source as soon as it regains control.
//
// The work is spread over three files: http2_connection.cpp (the phases,
// the serving task, the writer and its batch, the pinger), http2_frames.cpp
// (the session's callbacks and what they frame) and http2_streams.cpp (each
// stream's task: its handler, its answer's body, its request's body).
// Private to the engine.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/deadline.h"
#include "http/http2.h"
#include "http/http2_budget.h"
#include "http/http2_stream.h"
#include "http/wire.h"

namespace quillmar::http::h2 {

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

constexpr uint32_t MAX_CONCURRENT_STREAMS = 200;
constexpr int32_t WINDOW_SIZE = 1024 * 1024;
constexpr uint32_t MAX_FRAME_SIZE = 16 * 1024;
constexpr uint32_t MAX_HEADER_LIST_SIZE = 16 * 1024;
// Bytes taken from the transport by one read.
constexpr size_t READ_BUFFER = 16 * 1024;
// Reads that found the buffer filled, taken one after another before the
// reader lets the worker's other tasks run.
constexpr int READS_PER_TURN = 4;
// Bytes gathered from the session before one write (frames the session
// serialised, and DATA payloads borrowed from the streams).
constexpr size_t WRITE_BATCH = 128 * 1024;
// The copied bytes a quiet connection keeps from its last burst.
constexpr size_t IDLE_BATCH_KEPT = 4 * 1024;
// The request body bytes taken in and dropped after an answer that ended
// before its request; a stream that sends more is reset.
constexpr size_t DRAIN_LIMIT = 1024 * 1024;

inline nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ByteStream> stream, std::shared_ptr<const Handler> handler,
             std::optional<SocketAddress> peer, Http2Options options, Executor executor)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        peer_(std::move(peer)),
        options_(options),
        executor_(std::move(executor)),
        writer_ended_(executor_),
        idle_(executor_, [this] { on_idle(); }),
        write_progress_(executor_,
                        [this] {
                          fail("the client took no bytes of the connection for too long");
                          shutdown();
                        }),
        linger_(executor_, [this] { shutdown(); }) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session());
  }

  // Serves the connection on the awaiting task's executor until it ends.
  static Task<Status> run(std::shared_ptr<ByteStream> stream, std::string initial,
                          std::shared_ptr<const Handler> handler, std::optional<SocketAddress> peer,
                          Http2Options options);
  static Task<BodyRead> read_body(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st, size_t limit);

 private:
  nghttp2_session* session() { return session_; }
  bool open_session();
  void receive(const char* data, size_t size);
  // Ends the connection of a client past its budget of frames that do no work.
  void calm_down();
  void after_session_calls();
  void start(const std::shared_ptr<Stream>& st);
  // Runs the handler of `st` in a task of its own.
  void run_handler(const std::shared_ptr<Stream>& st);
  // A handler has its answer: the waiting streams start in their turn.
  void handler_ended();
  void start_waiting();
  bool handler_free() const { return handlers_running_ < std::max<size_t>(options_.handlers_at_once, 1); }
  // For a stream whose answer ended before its request did.
  void end_request_early(Stream& st);

  // The connection's phases, in the order it goes through them.
  enum class Phase : uint8_t {
    Open,        // the reader reads, the writer writes
    GoingAway,   // the reader has stopped: the writer sends what the session
                 // still has queued, then the transport closes
    Calming,     // the same for a client past its budget (its GOAWAY is
                 // queued), ending with a half-close instead
    HalfClosed,  // the sending side is shut: what the client still sends is
                 // read and dropped, for up to LINGER
    Closed,      // the transport is closed
  };
  // Moves the connection to `next` and does what entering it takes; phase_
  // changes nowhere else. A move the current phase doesn't lead to (one
  // asked for late, after a later phase was reached) does nothing.
  void move_to(Phase next);
  bool closed() const { return phase_ == Phase::Closed; }
  // Whether the reader reads on.
  bool reading() { return phase_ == Phase::Open && nghttp2_session_want_read(session()); }
  // Closes the transport: outstanding reads and writes fail, and the
  // serving task goes on to the teardown.
  void shutdown() { move_to(Phase::Closed); }
  // The writer's end of the connection: a client past its budget gets a
  // half-close, and the reader drops what it still sends for up to LINGER,
  // so that its GOAWAY is read before the close; any other end closes at
  // once.
  void end_writing();
  // The stages of the serving task after the session is set up.
  Task<void> read_loop();
  Task<void> read_when_ready();
  Task<void> read_into(std::span<char> buffer);
  // Once the reader has stopped: waits until the writer has sent what is
  // still queued and ended.
  Task<void> finish_writing();
  // After a half-close: reads and drops what the client still sends until
  // it ends its side or the linger deadline closes the transport.
  Task<void> drain();
  // Ends the streams still open and gives how the connection ended.
  Status teardown();
  // Ends the connection of a cancelled serving task; true if it was.
  bool stopped(const asio::cancellation_state& state);
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  // Has the writer send what the session has queued: starts it unless it is
  // running, in which case it looks again before it ends.
  void wake_writer();
  void reset_stream(int32_t id, uint32_t code) {
    if (session_) nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, id, code);
    wake_writer();
  }
  std::shared_ptr<Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // What one read from the transport gave: bytes, the peer's end, or a
  // failure; true while the connection reads on.
  bool took(const Result<size_t>& got, const char* data);
  static Task<void> writer(std::shared_ptr<Connection> self);
  void spawn_writer();
  // One round of the writer's work that doesn't wait: what the session has
  // queued is serialised into the batch, and the transport is handed what
  // it takes at once.
  enum class Round {
    Sent,   // the batch went out whole (or there is more to ask for): again
    Quiet,  // nothing to send
    End,    // the connection ends with the writer
    Waits,  // the transport took only `batch_sent_` bytes of the batch
  };
  Round write_round();
  // Writes here what the session has queued, while the transport takes it
  // at once; a batch that has to wait goes to a writer task. Call with
  // writer_running_ set, and only where no deadline or stream list is being
  // walked.
  void write_here();
  // The writer found nothing to send and ends.
  void went_quiet();
  // The writer's batch: bytes the session serialised, copied, and payloads
  // borrowed from the streams, in wire order.
  struct Segment {
    const char* borrowed = nullptr;  // null: `length` bytes of batch_bytes_ from `offset`
    size_t offset = 0;
    size_t length = 0;
  };
  void batch_copy(const char* data, size_t size);
  void batch_borrow(const char* data, size_t size);
  // The batch's bytes from `skip` on, as pieces in wire order.
  void batch_pieces(boost::container::small_vector<std::span<const char>, 16>& pieces, size_t skip) const;
  // After the batch's write (done or failed): the streams whose chunk is
  // all written may fetch the next one; closed ones drop their source.
  void release_batch();
  // Drops the source of a closed stream unless a batch still borrows it.
  static void drop_source(Stream& st) {
    if (!st.in_batch && !st.fetching) st.source.reset();
  }
  // The progress limit of `st` (a rate): its time runs while the stream
  // waits on its client, and the bytes of its answer framed, or of its
  // request body taken in, start new windows. Begun again for the request
  // body's read, the answer and the drain after an early answer.
  static void begin_progress(Stream& st) {
    if (st.progress) st.progress->begin();
  }
  static void arm_progress(Stream& st) {
    if (st.progress) st.progress->wait();
  }
  static void disarm_progress(Stream& st) {
    if (st.progress) st.progress->stop_waiting();
  }
  static void count_progress(Stream& st, size_t moved) {
    if (st.progress) st.progress->moved(moved);
  }
  // The idle limit runs while no stream is open. It starts again when the
  // last stream closes and whenever HEADERS or DATA of a stream arrive;
  // other frames (PING, SETTINGS, WINDOW_UPDATE, PRIORITY...) don't move
  // it, or a peer could hold an unused connection for good with them.
  void restart_idle() {
    if (options_.idle_timeout.count() <= 0) return;
    if (streams_.empty()) {
      idle_.expires_after(options_.idle_timeout);
    } else {
      idle_.expires_never();
    }
  }
  void on_idle() {
    if (!session_ || !streams_.empty()) return;
    nghttp2_session_terminate_session(session(), NGHTTP2_NO_ERROR);
    wake_writer();
  }
  static Task<void> pinger(std::shared_ptr<Connection> self);
  static Task<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);
  // Hands the handler's answer to the session; a body from a source is
  // then to be pumped, of `content_length` bytes when that is known.
  struct Answered {
    bool pump = false;
    std::optional<uint64_t> content_length;
  };
  Answered answer(const std::shared_ptr<Stream>& st, Response& response);
  static Task<void> pump(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st,
                         std::optional<uint64_t> declared);
  void respond(const std::shared_ptr<Stream>& st, int status, std::span<const wire::FieldView> fields, bool with_data);

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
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
  FrameBudget budget_{NGHTTP2_CLIENT_MAGIC_LEN};
  // The highest stream id a client's HEADERS opened.
  int32_t last_opened_ = 0;
  // Streams the server ended while their request was still coming: the
  // client may have sent more HEADERS (trailers) before it learnt that.
  // The latest few; older ones count as any lower stream id does.
  std::array<int32_t, 16> cut_short_{};
  size_t cut_short_next_ = 0;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  // Work the callbacks leave for after the session call that ran them.
  std::vector<std::shared_ptr<Stream>> ready_;
  std::string batch_bytes_;
  std::vector<Segment> batch_;
  size_t batch_size_ = 0;
  // The bytes of the batch the transport has taken, when it took only part.
  size_t batch_sent_ = 0;
  // The streams whose bytes the batch borrows, kept alive until it is written.
  std::vector<std::shared_ptr<Stream>> batch_streams_;
  std::vector<std::pair<int32_t, size_t>> stream_consumed_;
  size_t connection_consumed_ = 0;
  std::vector<int32_t> answered_early_;
  // Handlers running, for streams open or closed since. Their bound also
  // bounds the work a client leaves behind by opening streams and
  // resetting them at once: the session bounds open streams alone.
  size_t handlers_running_ = 0;
  // Open streams whose handlers wait for one of those to end, in the order
  // they came; a stream that closes meanwhile leaves the queue.
  std::deque<std::shared_ptr<Stream>> waiting_;
  bool starting_waiting_ = false;

  // A round of the writer is under way (its task, or write_here inside
  // receive). The writer starts and ends many times in each phase, so this
  // is its own schedule, not the connection's life.
  bool writer_running_ = false;
  // Woken while it runs: the writer asks the session again before it ends.
  bool write_again_ = false;
  // Notified when the writer ends.
  Signal writer_ended_;
  // Only with keep-alive pings.
  std::unique_ptr<asio::steady_timer> ping_timer_;
  Deadline idle_;
  // Armed while a write to the transport is outstanding.
  Deadline write_progress_;
  // Bounds the drain after a half-close.
  Deadline linger_;
  static constexpr std::chrono::seconds LINGER{2};
  Phase phase_ = Phase::Open;
  Clock::time_point last_received_ = Clock::now();
  // Whether the peer answered the pinger's last PING.
  bool ping_acked_ = true;
  std::optional<std::string> error_;
};

}  // namespace quillmar::http::h2
