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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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
    buffers_.clear();
    for (auto piece : pieces) buffers_.emplace_back(piece.data(), piece.size());
    auto [ec, n] = co_await asio::async_write(stream_, buffers_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error(ec.message());
    co_return ok_status();
  }

  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  // The buffer list of the gather write in progress (one at a time).
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace quillmar::http
