// A ByteStream over an Asio stream (a TCP socket, an SSL stream over one).
//
// For the translation units that own a socket and hand it to serve_http2 (the
// listener, the relay tunnel). It needs only Asio's buffers and coroutine
// completion; the stream type brings its own headers. Threads: the ByteStream
// contract; the stream's completions resume on the awaiting task's executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "http/http2.h"

namespace quillmar::http {

template <typename Stream>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(Stream stream) : stream_(std::move(stream)) {}

  Task<Result<size_t>> read_some(std::span<char> buffer) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Error(ec.message());
    co_return n;
  }

  Task<Status> write_all(std::span<const char> data) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error(ec.message());
    co_return ok_status();
  }

  Task<Status> write_gather(std::span<const std::span<const char>> pieces) override {
    namespace asio = boost::asio;
    // Not a member: an idle connection keeps no buffer list.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (auto piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error(ec.message());
    co_return ok_status();
  }

  // On a socket, one sendmsg that doesn't wait: a batch the send buffer has
  // room for goes without a trip through the reactor.
  Result<size_t> write_now(std::span<const std::span<const char>> pieces) override {
    if constexpr (SOCKET) {
      namespace asio = boost::asio;
      boost::system::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      if (ec) return Error(ec.message());
      std::array<iovec, 64> iov;  // the first `count` are set
      const size_t count = std::min(pieces.size(), iov.size());
      for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      while (true) {
        const ssize_t n = ::sendmsg(stream_.native_handle(), &message, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
        return Error::os(errno);
      }
    } else {
      return ByteStream::write_now(pieces);
    }
  }

  bool reads_when_ready() const override { return SOCKET; }

  Task<Status> wait_readable() override {
    if constexpr (SOCKET) {
      namespace asio = boost::asio;
      auto [ec] = co_await stream_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error(ec.message());
    }
    co_return ok_status();
  }

  Result<std::optional<size_t>> read_now(std::span<char> buffer) override {
    if constexpr (SOCKET) {
      namespace asio = boost::asio;
      boost::system::error_code ec;
      // Without it a read on a socket with nothing to read would wait.
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      if (ec) return Error(ec.message());
      size_t n = stream_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return std::optional<size_t>{};
      if (ec == asio::error::eof) return std::optional<size_t>{0};
      if (ec) return Error(ec.message());
      return std::optional<size_t>{n};
    } else {
      return ByteStream::read_now(buffer);
    }
  }

  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  void shutdown_send() override {
    if constexpr (SOCKET) {
      boost::system::error_code ignored;
      stream_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    }
  }

  Stream& stream() { return stream_; }

 private:
  // A plain socket: readiness can be awaited and the bytes taken at once.
  static constexpr bool SOCKET = requires(Stream & s, boost::system::error_code& ec) {
    s.async_wait(boost::asio::socket_base::wait_read, boost::asio::use_awaitable);
    s.non_blocking(true, ec);
  };

  Stream stream_;
};

}  // namespace quillmar::http
