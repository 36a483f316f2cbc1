// The listener's record of its open connections: how many each client
// address holds, so that one address can't take every descriptor, and which
// connections have not yet sent a whole first request head, oldest first, so
// that when descriptors run out the one that has shown least goes to make
// room for a new one.
//
// A connection is counted from its accept to the end of its task, both
// protocols alike; it waits for its first head until HTTP/1.1's first request
// header is complete, or until the HTTP/2 preface has come whole (an HTTP/2
// client's first HEADERS is up to the HTTP/2 connection, which limits an idle
// connection by itself).
//
// Threads: the table is guarded by one mutex; connections are admitted on the
// accept loop's thread and end on their workers' threads. A slot's watched
// socket is set and read only on the slot's worker thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "http/message.h"

namespace quillmar::http {

class ConnectionTable;

// One connection's place in the table; uncounted when destroyed.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
 public:
  using Executor = boost::asio::io_context::executor_type;

  struct Key {};  // only the table makes slots
  ConnectionSlot(Key, std::shared_ptr<ConnectionTable> table, const IpAddress& address, Executor executor);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The worker the connection runs on.
  const Executor& executor() const { return executor_; }

  // The socket that is closed to make room while the connection waits for
  // its first head; null forgets it. Whoever moves the socket points the
  // slot at its new place. Worker thread only.
  void watch(boost::asio::ip::tcp::socket* socket) { socket_ = socket; }
  boost::asio::ip::tcp::socket* watched() const { return socket_; }

  // The connection has sent a whole first request head: it leaves the
  // waiting list, and its socket is forgotten. Later calls do nothing.
  void head_arrived();

 private:
  friend class ConnectionTable;

  const std::shared_ptr<ConnectionTable> table_;
  const IpAddress address_;  // unmapped
  const Executor executor_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  // Set by the table when it counts the slot; the waiting list, under the
  // table's mutex.
  bool counted_ = false;
  ConnectionSlot* older_ = nullptr;
  ConnectionSlot* newer_ = nullptr;
  bool waiting_ = false;
};

// Points a slot at a socket for the watch's life; declared after the socket,
// so that the slot forgets it before it goes. A null slot watches nothing.
class SocketWatch {
 public:
  SocketWatch(std::shared_ptr<ConnectionSlot> slot, boost::asio::ip::tcp::socket& socket) : slot_(std::move(slot)) {
    if (slot_) slot_->watch(&socket);
  }
  ~SocketWatch() {
    if (slot_) slot_->watch(nullptr);
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  void head_arrived() {
    if (slot_) slot_->head_arrived();
  }

 private:
  const std::shared_ptr<ConnectionSlot> slot_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // Connections that end below the highest count since the last signal before
  // heap_release is told: each leaves the buffers and streams it held free in
  // its worker's heap, where glibc keeps them. Over a storm's end that is one
  // signal per 32 ends, an atomic store each.
  static constexpr size_t BULK_ENDS = 32;

  // At most `per_address` connections (1 at least) from one address
  // (IPv4-mapped IPv6 counting as its IPv4 address).
  static std::shared_ptr<ConnectionTable> make(size_t per_address);

  struct Private {};
  ConnectionTable(Private, size_t per_address) : per_address_(per_address) {}

  // Counts a new connection from `address`, served on `executor`, and puts it
  // last among those waiting for their first head. Null when the address
  // holds `per_address` connections already; nothing is counted then.
  std::shared_ptr<ConnectionSlot> admit(const IpAddress& address, ConnectionSlot::Executor executor);

  // Whether `admit` would count a connection from `address` now.
  bool has_room_for(const IpAddress& address) const;

  // The connection that has waited longest for its first head, taken off the
  // waiting list; null when none waits. The caller closes its watched socket
  // on its executor, where it may meanwhile have sent its head or moved on.
  std::shared_ptr<ConnectionSlot> take_oldest_waiting();

  // Counts for tests.
  size_t connections_from(const IpAddress& address) const;
  size_t addresses() const;
  size_t waiting() const;

 private:
  friend class ConnectionSlot;

  struct AddressHash {
    size_t operator()(const IpAddress& a) const noexcept;
  };

  void leave_waiting(ConnectionSlot& slot);  // under mu_
  void end(ConnectionSlot& slot);

  const size_t per_address_;
  mutable std::mutex mu_;
  std::unordered_map<IpAddress, size_t, AddressHash> per_address_counts_;
  ConnectionSlot* oldest_ = nullptr;
  ConnectionSlot* newest_ = nullptr;
  size_t waiting_ = 0;
  size_t live_ = 0;
  size_t peak_ = 0;  // the most live at once since the last bulk signal
};

}  // namespace quillmar::http
