// HTTP/2 server connections over any byte stream.
//
// The listener serves its HTTP/2 connections through `serve_http2` on a TCP
// socket; the relay tunnel serves the same way on its TLS stream once the
// account service has answered 101. The transport is reached only through
// ByteStream, so this header carries no socket or TLS type.
//
// Threads: `serve_http2` runs the connection on the executor of the task
// that awaits it (one worker thread); the ByteStream is used only from there,
// with at most one read and one write outstanding at a time. Each request
// stream runs its handler as a task of its own on the same thread, so
// requests on one connection run concurrently and a handler that waits holds
// up no other stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "http/message.h"

namespace quillmar::http {

// A bidirectional byte stream (a TCP socket, a TLS stream).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buffer`; 0 when the peer ended the stream in
  // an orderly way; the transport's error otherwise.
  virtual Task<Result<size_t>> read_some(std::span<char> buffer) = 0;
  // Writes every byte of `data`.
  virtual Task<Status> write_all(std::span<const char> data) = 0;
  // Writes every byte of `pieces`, in order, as one stream of bytes. The
  // pieces are borrowed until the write completes. By default they are
  // joined and written with write_all.
  virtual Task<Status> write_gather(std::span<const std::span<const char>> pieces);
  // Writes as much of `pieces` as the transport takes at once, without
  // waiting, and gives the count of bytes taken; the rest goes with
  // write_gather. A stream that can't write without waiting takes none.
  virtual Result<size_t> write_now(std::span<const std::span<const char>> pieces);
  // Ends the stream at once; outstanding reads and writes fail.
  virtual void close() = 0;
  // Ends the sending side alone (a TCP half-close): what was written goes
  // out, followed by the end of the stream, and reading goes on. A stream
  // that can't do that does nothing.
  virtual void shutdown_send() {}

  // A stream whose bytes can be taken without waiting once the transport
  // says they have come (a TCP socket) answers true, and the connection then
  // reads it through `wait_readable` and `read_now` into a buffer its thread
  // shares with its other connections, so an idle connection holds none.
  // Other streams are read with `read_some` into a buffer of their own.
  virtual bool reads_when_ready() const { return false; }
  // Waits until bytes, the end of the stream or an error are there to read.
  virtual Task<Status> wait_readable() { co_return ok_status(); }
  // Takes what is there without waiting: the bytes read, 0 when the peer
  // ended the stream, nothing when a read would have to wait.
  virtual Result<std::optional<size_t>> read_now(std::span<char>) {
    return Error("this stream can't be read without waiting");
  }
};

// Connection settings beyond the fixed ones (200 concurrent streams, 1 MiB
// stream and connection windows, 16 KiB frames and header lists).
class Http2Options {
 public:
  Http2Options() = default;
  // When above zero: after this long without a frame from the peer a PING is
  // sent, and the connection ends with an error unless it is answered within
  // `ping_timeout`. The listener sends none; the relay tunnel does.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{20000};
  // When above zero: a connection with no open stream that receives nothing
  // for this long is ended with GOAWAY (the listener: 75 s).
  std::chrono::seconds idle_timeout{0};
  // When above zero: a stream that waits on its client (its answer has
  // bytes the client's windows don't let go, its handler waits for request
  // body bytes, the rest of its body is drained after an early answer) and
  // moves less than `progress_bytes` in this much of that waiting is reset
  // (the listener: 60 s and 16 KiB). Each window that moves the quota begins
  // the next; time the server spends producing doesn't count.
  std::chrono::seconds progress_timeout{0};
  size_t progress_bytes = 16 * 1024;
  // At most this many of a connection's streams run their handlers at once;
  // a stream that comes meanwhile waits, holding its request alone, until
  // one of them has its answer, and the waiting ones start in the order they
  // came. A client that opens every stream it may on many connections then
  // holds a handler (its frames, its place in the blocking pool's queue) for
  // a few of them each, not for all (the listener: 32). The default is the
  // streams' own bound: the relay's one connection carries every away
  // viewer, whose handlers must not wait on each other's.
  size_t handlers_at_once = 200;
};

// Serves HTTP/2 on `stream` until the connection ends. `initial` holds bytes
// already read from the stream (the preface the listener sniffed, what
// followed a 101 answer); the client preface must come first. Every request
// carries `peer` (absent on the relay) and version HTTP/2.0.
//
// Returns success when the peer ended the connection in an orderly way (end
// of stream, or GOAWAY with nothing left open); otherwise the transport's
// error, the HTTP/2 protocol error or the keep-alive time-out. Cancelling the
// awaiting task ends the connection at once; handlers still running finish
// on their own and their answers are dropped.
Task<Status> serve_http2(std::shared_ptr<ByteStream> stream, std::string initial, Handler handler,
                         std::optional<SocketAddress> peer, Http2Options options);
// The same with a handler that the caller shares among its connections.
Task<Status> serve_http2(std::shared_ptr<ByteStream> stream, std::string initial,
                         std::shared_ptr<const Handler> handler, std::optional<SocketAddress> peer,
                         Http2Options options);

}  // namespace quillmar::http
