// Options of every TCP connection the server serves HTTP on: those the
// listener accepts and the relay tunnel's dialed one alike.
//
// For the translation units that own sockets (the listener, the tunnel).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quillmar::http {

// TCP_NODELAY on: HTTP/2 frames and answer heads go out at once instead of
// waiting for the peer's acknowledgement (a 5 MiB answer took seconds
// without it). Failures are ignored; the connection works without it.
void set_socket_options(boost::asio::ip::tcp::socket& socket);

}  // namespace quillmar::http
