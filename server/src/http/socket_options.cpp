/*
 * Sets the option through the error_code overload, so a failure doesn't throw.
 */
#include "http/socket_options.h"

namespace quillmar::http {

void set_socket_options(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace quillmar::http
