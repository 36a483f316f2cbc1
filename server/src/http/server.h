// The local HTTP listener: binding the listen address and serving it.
//
// `bind_listener` makes the listening TCP socket; a host name is resolved on
// the blocking pool. `serve` accepts connections for ever; each connection is
// a task of its own on the next worker thread in turn and speaks HTTP/2 when it opens
// with the HTTP/2 connection preface, HTTP/1.1 otherwise. Every request is
// handed to the one Handler with the connection's peer address. Nothing here
// exposes sockets: callers see only the types of message.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "http/message.h"

namespace quillmar::http {

// A bound, listening TCP socket. Move-only; closes the socket unless served.
class Listener {
 public:
  // Takes over a listening socket descriptor.
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(other.release()) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address the socket is bound to (the real port after binding port 0).
  SocketAddress local_address() const;

  // Hands the descriptor over; the listener then holds none.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// What the listener's connections may hold and how long they may wait: the
// server's defaults, which tests set small. A time limit ends what it
// guards when it passes; each is counted in whole seconds by the
// connection's coarse deadline (0 to 1 s late).
struct FrontOptions {
  // HTTP/1.1: from the accept to the end of the first request's header (the
  // protocol sniff included), and from an answer to the end of the next
  // header.
  std::chrono::seconds first_header_timeout{30};
  std::chrono::seconds keep_alive_timeout{75};
  // HTTP/2: a connection with no open stream that receives nothing this long
  // is ended with GOAWAY.
  std::chrono::seconds idle_timeout{75};
  // A request body, an answer, or the drain of a body after an early
  // answer, that moves less than `progress_bytes` in `progress_timeout` of
  // waiting on its client ends the connection (HTTP/1.1) or resets the
  // stream (HTTP/2). A window that moves its bytes begins the next, so a
  // client that reads in bursts with shorter pauses is never cut, and one
  // that moves a byte at a time is; the time the server spends producing
  // (reading the disk, running the handler) doesn't count.
  std::chrono::seconds progress_timeout{60};
  size_t progress_bytes = 16 * 1024;
  // Media streams one person may hold open at once, over every connection,
  // both protocols and the relay; one more is refused with 429. A
  // household's players hold a few at a time.
  size_t streams_per_person = 32;
  // Connections one client address may hold open at once, both protocols
  // alike; one past it is closed as soon as it is accepted. A reverse proxy
  // on the same host or LAN brings every client through one address, and
  // keeps a keep-alive connection open for each request it has had in
  // flight: a proxy with a few thousand client connections needs some
  // thousands of them. 4,096 leaves it that room and still lets no one
  // address hold more than a fifth of a descriptor limit of 20,000.
  size_t connections_per_address = 4096;
  // HTTP/2: the streams of one connection whose handlers run at once; the
  // others wait for one of them to answer. A page's requests (a library's
  // posters) come a few dozen at a time, and each handler is quick.
  size_t handlers_per_connection = 32;
};

// Binds `bind`: a socket address ("127.0.0.1:80", "[::1]:80") is used as it
// is; anything else is read as host:port and resolved, and each address is
// tried in turn (non-blocking, close-on-exec, SO_REUSEADDR, backlog 128).
// Errors: "invalid socket address" (no ":"), "invalid port value" (the text
// after the last ":" is not 0 to 65535), "failed to lookup address
// information: {resolver text}", "could not resolve to any address", or the
// last try's system error ("Address already in use (os error 98)"). The caller
// adds its own context.
Task<Result<Listener>> bind_listener(std::string bind);

// Accepts connections on `listener` for ever. Refused, aborted and reset
// connections are skipped silently; any other accept failure logs ERROR
// "accept error: {error}" under quillmar_server and accepting resumes after one
// second. When the process is out of descriptors, the connection that has
// waited longest without sending a whole first request head is closed so
// that the new one can be taken; with none such, the new one is closed.
// Connections keep to `options`; one from an address that holds
// `connections_per_address` already is closed at once (WARN, at most once a
// minute). Never returns.
Task<void> serve(Listener listener, Handler handler, FrontOptions options = FrontOptions());

}  // namespace quillmar::http
