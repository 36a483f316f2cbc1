// The HTTP/1.1 connection, as the listener hands a connection over to it.
//
// Private to the engine (it names Asio's socket type). Threads: the returned
// task runs on the socket's worker thread, which every step of the connection uses.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "core/task.h"
#include "http/message.h"
#include "http/server.h"

namespace quillmar::http {

class ConnectionSlot;

// Serves HTTP/1.1 requests on `socket` until either side ends the connection.
// `initial` holds bytes already read (the listener's sniff); `peer` is the
// socket's remote address, given to every request. `options` are the time
// limits of the connection. `slot`, the connection's place in the listener's
// table (if any), watches the socket until the first request's header is
// complete.
Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial, const SocketAddress& peer,
                       std::shared_ptr<const Handler> handler, FrontOptions options,
                       std::shared_ptr<ConnectionSlot> slot = nullptr);

}  // namespace quillmar::http
