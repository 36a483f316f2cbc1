// The listening socket, the accept loop and the choice of protocol per
// connection.
//
// Binding uses the socket calls directly so that every try reports its own
// system error; a host name is resolved on the blocking pool. Each accepted
// connection is placed on the next worker thread in turn and served there by
// a task of its own; its first bytes are compared with the HTTP/2 preface as
// they arrive, and the connection goes to the HTTP/2 or the HTTP/1.1 side
// with everything read so far.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "core/number.h"
#include "core/runtime.h"
#include "http/asio_byte_stream.h"
#include "http/connection_table.h"
#include "http/deadline.h"
#include "http/http1.h"
#include "http/http2.h"
#include "http/server.h"
#include "http/socket_options.h"
#include "http/wire.h"

namespace quillmar::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int BACKLOG = 128;
// The least time between two log lines for connections closed past the bound
// of their address: one client that keeps reconnecting would fill the log.
constexpr std::chrono::seconds BOUND_LOG_INTERVAL{60};

// One address to bind, in the form the socket calls take.
struct BindAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "1.2.3.4:80" or "[::1]:80" with a plain decimal port; nothing otherwise.
std::optional<BindAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = number::parse_digits(text.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;
  BindAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string literal(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(*port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  std::string literal(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(*port));
  out.length = sizeof(sockaddr_in);
  return out;
}

// Resolves host:port with the system's resolver. Blocking.
Result<std::vector<BindAddress>> resolve(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  auto port = number::parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) return Error("invalid port value");
  std::string host(text.substr(0, colon));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_SYSTEM) return Error::os(errno);
  if (rc != 0) return Error(std::string("failed to lookup address information: ") + gai_strerror(rc));

  std::vector<BindAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    BindAddress a;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&a.storage, ai->ai_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(static_cast<uint16_t>(*port));
      a.length = sizeof(sockaddr_in);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(&a.storage, ai->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(static_cast<uint16_t>(*port));
      a.length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(found);
  return out;
}

Result<int> bind_one(const BindAddress& address) {
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::os(errno);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd, BACKLOG) != 0) {
    int err = errno;
    ::close(fd);
    return Error::os(err);
  }
  return fd;
}

Result<Listener> bind_first(const std::vector<BindAddress>& addresses) {
  std::optional<Error> last;
  for (const auto& a : addresses) {
    auto fd = bind_one(a);
    if (fd) return Listener(*fd);
    last = std::move(fd).error();
  }
  if (last) return std::move(*last);
  return Error("could not resolve to any address");
}

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    auto b = endpoint.address().to_v4().to_bytes();
    out.ip = IpAddress::v4_from(b[0], b[1], b[2], b[3]);
  } else {
    auto b = endpoint.address().to_v6().to_bytes();
    out.ip.v6 = true;
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
  }
  return out;
}

enum class Protocol { None, Http1, Http2 };

// Reads until the bytes either match the whole HTTP/2 preface or differ from
// it. A short HTTP/1.0 request differs at once, so nothing waits for 24 bytes
// that never come. Everything read ends up in `initial`. A connection has
// `timeout` to show which protocol it speaks.
Task<Protocol> sniff(tcp::socket& socket, std::string& initial, std::chrono::seconds timeout) {
  // A deadline that passes closes the socket, which ends the read.
  Deadline deadline(socket.get_executor(), [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  deadline.expires_after(timeout);
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Protocol::None;
    initial.append(buf, n);
    size_t compared = std::min(initial.size(), wire::HTTP2_PREFACE.size());
    if (std::string_view(initial).substr(0, compared) != wire::HTTP2_PREFACE.substr(0, compared)) {
      co_return Protocol::Http1;
    }
    if (compared == wire::HTTP2_PREFACE.size()) co_return Protocol::Http2;
  }
}

// An HTTP/2 connection's stream, which keeps the connection counted in the
// table for as long as the stream lives.
std::shared_ptr<AsioByteStream<tcp::socket>> counted_stream(tcp::socket socket, std::shared_ptr<ConnectionSlot> slot) {
  struct Counted {
    Counted(tcp::socket socket, std::shared_ptr<ConnectionSlot> slot)
        : slot(std::move(slot)), stream(std::move(socket)) {}
    // First, so that the socket closes before the count ends.
    std::shared_ptr<ConnectionSlot> slot;
    AsioByteStream<tcp::socket> stream;
  };
  auto counted = std::make_shared<Counted>(std::move(socket), std::move(slot));
  return std::shared_ptr<AsioByteStream<tcp::socket>>(counted, &counted->stream);
}

// `slot` counts the connection until this task and whatever it hands the
// socket to have ended.
Task<void> serve_connection(tcp::socket socket, SocketAddress peer, std::shared_ptr<const Handler> handler,
                            FrontOptions front, std::shared_ptr<ConnectionSlot> slot) {
  set_socket_options(socket);

  std::string initial;
  Protocol protocol;
  {
    SocketWatch watch(slot, socket);
    // The same bound as for the first request's header.
    protocol = co_await sniff(socket, initial, front.first_header_timeout);
  }
  if (protocol == Protocol::Http1) {
    co_await serve_http1(std::move(socket), std::move(initial), peer, handler, front, slot);
  } else if (protocol == Protocol::Http2) {
    // The whole preface is the head that keeps an HTTP/2 connection from
    // being closed to make room: what it does next is up to the HTTP/2
    // connection's own limits.
    slot->head_arrived();
    // A task of its own, so that this frame is not kept for the connection's
    // life (most HTTP/2 connections sit idle most of it).
    auto executor = socket.get_executor();
    auto stream = counted_stream(std::move(socket), std::move(slot));
    std::optional<SocketAddress> peer_field = peer;
    Http2Options options;
    options.idle_timeout = front.idle_timeout;
    options.progress_timeout = front.progress_timeout;
    options.progress_bytes = front.progress_bytes;
    options.handlers_at_once = front.handlers_per_connection;
    asio::co_spawn(executor, serve_http2(stream, std::move(initial), handler, peer_field, options),
                   [peer](std::exception_ptr failure, Status ended) {
                     if (failure) {
                       log::error(log::MAIN, "connection task failed: " + exception_text(failure));
                     } else if (!ended) {
                       log::debug(log::MAIN, "HTTP/2 connection from " + peer.to_string() +
                                                 " ended: " + ended.error().to_string());
                     }
                   });
  }
}

// On the slot's worker: closes what it watches, unless the connection has
// meanwhile sent its head or closed.
Task<bool> close_watched(std::shared_ptr<ConnectionSlot> slot) {
  tcp::socket* socket = slot->watched();
  if (socket == nullptr || !socket->is_open()) co_return false;
  log::debug(log::MAIN, "closed a connection without a request to make room for a new one");
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return true;
}

bool skipped_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// One descriptor held back for the moment the process runs out: then the
// waiting connection can still be taken off the queue, and either served in
// place of one that has sent nothing whole or closed at once, so the queue
// keeps moving and a client learns it was refused, instead of the listener
// retrying blind while everyone's connections wait in a full queue.
class SpareDescriptor {
 public:
  SpareDescriptor() { take_back(); }
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Frees the spare and accepts one connection from `listening` (not
  // blocking) in its place: the connection's descriptor, which the caller
  // keeps or closes before calling take_back; -1 when none was waiting (the
  // spare is back); nothing when there was no spare to free (it couldn't be
  // taken back last time; another try is made).
  std::optional<int> accept_in_its_place(int listening) {
    if (fd_ < 0) {
      take_back();
      return std::nullopt;
    }
    ::close(fd_);
    fd_ = -1;
    int conn;
    do {
      conn = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (conn < 0 && errno == EINTR);
    if (conn < 0) take_back();
    return conn;
  }

  void take_back() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

// Closes the socket of the connection that has waited longest for its first
// request head, on its worker's thread, which the socket belongs to; false
// when there was none to close.
Task<bool> close_oldest_waiting(ConnectionTable& table) {
  while (auto slot = table.take_oldest_waiting()) {
    auto executor = slot->executor();
    if (co_await asio::co_spawn(executor, close_watched(std::move(slot)), asio::use_awaitable)) co_return true;
  }
  co_return false;
}

}  // namespace

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

SocketAddress Listener::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  SocketAddress out;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return out;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(out.ip.bytes.data(), &v4->sin_addr, 4);
    out.port = ntohs(v4->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &v6->sin6_addr, 16);
    out.port = ntohs(v6->sin6_port);
  }
  return out;
}

Task<Result<Listener>> bind_listener(std::string bind) {
  if (auto literal = parse_socket_address(bind)) {
    std::vector<BindAddress> one{*literal};
    co_return bind_first(one);
  }
  auto resolved = co_await run_blocking_in(BlockingLane::Long, [&bind] { return resolve(bind); });
  if (!resolved) co_return std::move(resolved).error();
  co_return bind_first(*resolved);
}

Task<void> serve(Listener listener, Handler handler, FrontOptions options) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  {
    int fd = listener.release();
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    boost::system::error_code ec;
    acceptor.assign(storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      log::error(log::MAIN, "accept error: " + ec.message());
      co_return;
    }
  }
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto table = ConnectionTable::make(options.connections_per_address);
  std::optional<std::chrono::steady_clock::time_point> bound_logged;
  // False, with the socket closed, for a connection from an address that
  // holds its bound already: closed here, before its worker ever sees it, so
  // that the queue keeps moving and the client learns at once.
  auto under_bound = [&](auto& socket, const SocketAddress& peer) {
    if (table->has_room_for(peer.ip)) return true;
    boost::system::error_code ignored;
    socket.close(ignored);
    const auto now = std::chrono::steady_clock::now();
    if (!bound_logged || now - *bound_logged >= BOUND_LOG_INTERVAL) {
      bound_logged = now;
      log::warn(log::MAIN, "closed a new connection from " + peer.ip.unmapped().to_string() + ": that address holds " +
                               std::to_string(options.connections_per_address) + " connections already");
    }
    return false;
  };
  // Only this loop admits, so the room seen by under_bound is still there
  // (counts only fall meanwhile).
  auto start = [&](tcp::socket socket, const SocketAddress& peer, asio::io_context& worker) {
    auto slot = table->admit(peer.ip, worker.get_executor());
    if (!slot) return;
    asio::co_spawn(worker, serve_connection(std::move(socket), peer, shared, options, std::move(slot)),
                   [](std::exception_ptr failure) {
                     if (failure) log::error(log::MAIN, "connection task failed: " + exception_text(failure));
                   });
  };

  SpareDescriptor spare;
  bool shedding = false;  // logged once per run of refusals
  const tcp protocol = acceptor.local_endpoint().protocol();
  tcp::endpoint remote;
  while (true) {
    // The connection lives on the next worker's context from here on.
    asio::io_context& worker = runtime::next_context();
    auto [ec, socket] = co_await acceptor.async_accept(worker, remote, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      shedding = false;
      const SocketAddress peer = to_socket_address(remote);
      if (under_bound(socket, peer)) start(std::move(socket), peer, worker);
      continue;
    }
    if (skipped_accept_error(ec)) continue;
    const bool full = out_of_descriptors(ec);
    if (!full || !shedding) log::error(log::MAIN, "accept error: " + Error::os(ec.value()).to_string());
    const std::optional<int> taken = full ? spare.accept_in_its_place(acceptor.native_handle()) : std::nullopt;
    if (!taken) {
      co_await sleep_for(std::chrono::seconds(1));
      continue;
    }
    shedding = true;
    if (*taken < 0) {
      // Linux fails an accept for want of a descriptor before it looks at
      // the queue: with none waiting, the next accept would fail at once
      // again, so the loop waits for a connection to come first.
      auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      (void)waited;
      continue;
    }
    // Served only in place of a connection that has sent no whole request
    // head, and only if its address has room: nobody's connection is closed
    // for one that would be refused.
    tcp::socket in_place(worker);
    boost::system::error_code failed;
    in_place.assign(protocol, *taken, failed);
    if (failed) {
      ::close(*taken);
      spare.take_back();
      continue;
    }
    const tcp::endpoint endpoint = in_place.remote_endpoint(failed);
    const SocketAddress peer = to_socket_address(endpoint);
    if (!failed && under_bound(in_place, peer)) {
      const bool closed = co_await close_oldest_waiting(*table);
      if (closed) {
        spare.take_back();
        start(std::move(in_place), peer, worker);
        continue;
      }
    }
    in_place.close(failed);
    spare.take_back();
  }
}

}  // namespace quillmar::http
