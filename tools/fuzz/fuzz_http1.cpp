// libFuzzer target for the HTTP/1.1 connection. The input is what a client
// sends on one connection (then it ends its side); the connection runs over
// a socket pair against the handler of fuzz_router.h. Whatever the client
// sends, the connection ends, and what it wrote back reads as a sequence of
// complete HTTP/1.1 answers.
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_router.h"
#include "http/http1.h"

using namespace quillmar;
using fuzz::check;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using local_socket = asio::local::stream_protocol::socket;

namespace {

const bool ignore_sigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

Task<void> send_all(local_socket& client, std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  client.shutdown(local_socket::shutdown_send, ignored);
}

Task<void> receive_all(local_socket& client, std::string& out) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    out.append(buffer.data(), n);
  }
}

// Every byte of `out` belongs to a complete answer.
void check_answers(std::string_view out) {
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    size_t used = 0;
    while (!parser.is_done()) {
      // What is left is all there is: an answer without a length runs to
      // the end of the connection, anything else must be complete.
      if (used == out.size()) {
        parser.put_eof(ec);
        check(!ec && parser.is_done(), "the connection ends between answers");
        break;
      }
      const size_t n = parser.put(asio::buffer(out.data() + used, out.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more && n == 0) {
        ec = {};
        parser.put_eof(ec);
        check(!ec && parser.is_done(), "the connection ends between answers");
        break;
      }
      if (ec == bhttp::error::need_more) ec = {};
      check(!ec, "the answers parse");
    }
    const unsigned status = parser.get().result_int();
    check(status >= 100 && status <= 599, "an answer's status is a status");
    out.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string output;
  {
    asio::io_context io;
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair opens");
    asio::ip::tcp::socket server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    local_socket client(io);
    client.assign(asio::local::stream_protocol(), fds[1]);

    auto handler = std::make_shared<const http::Handler>(&fuzz::fuzz_handler);
    http::SocketAddress peer{http::IpAddress::v4_from(127, 0, 0, 1), 40000};
    bool served = false, received = false;
    auto fail_on_throw = [](std::exception_ptr e) { check(!e, "the connection task does not throw"); };
    asio::co_spawn(io, http::serve_http1(std::move(server), std::string(), peer, handler, http::FrontOptions()),
                   [&](std::exception_ptr e) {
                     fail_on_throw(e);
                     served = true;
                   });
    asio::co_spawn(io, send_all(client, input), fail_on_throw);
    asio::co_spawn(io, receive_all(client, output), [&](std::exception_ptr e) {
      fail_on_throw(e);
      received = true;
    });
    while (!(served && received)) {
      check(io.run_one() > 0, "the connection ends on its own");
    }
    io.poll();
  }
  check_answers(output);
  return 0;
}
