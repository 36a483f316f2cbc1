// Raw HTTP/2 frames for what a well-behaved client library won't send, and
// serve_http2 on a socket of the test's own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <optional>

#include "engine_support.h"
#include "http/asio_byte_stream.h"

namespace quillmar::http::test {

// Frames written and read byte by byte, for what a well-behaved client
// library won't send: a header block left open.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// A field not added to the compression table, with its name by static index
// (0 for a literal name).
inline std::string literal_field(uint8_t index, std::string_view name, std::string_view value) {
  std::string out(1, static_cast<char>(index));
  if (index == 0) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  out.push_back(static_cast<char>(value.size()));
  out.append(value);
  return out;
}

// GET `path` on http://127.0.0.1 ( :method GET, :scheme http, :path, :authority).
inline std::string request_block(std::string_view path) {
  return std::string("\x82\x86") + literal_field(4, "", path) + literal_field(1, "", "127.0.0.1");
}

// The server's frames as they arrive, header blocks decoded in order.
class RawH2Reader {
 public:
  struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> fields;  // of a HEADERS frame
  };

  explicit RawH2Reader(RawClient& client) : client_(client) { nghttp2_hd_inflate_new(&inflater_); }
  ~RawH2Reader() { nghttp2_hd_inflate_del(inflater_); }

  // Reads frames until one matches; false when none came before the time-out.
  bool until(const std::function<bool(const Frame&)>& match, Frame& found) {
    std::optional<Frame> hit;
    client_.read_until([&](const std::string&) {
      std::string& data = client_.data();
      while (!hit && data.size() >= 9) {
        size_t length = (static_cast<uint8_t>(data[0]) << 16) | (static_cast<uint8_t>(data[1]) << 8) |
                        static_cast<uint8_t>(data[2]);
        if (data.size() < 9 + length) break;
        Frame f;
        f.type = static_cast<uint8_t>(data[3]);
        f.flags = static_cast<uint8_t>(data[4]);
        f.stream = ((static_cast<uint8_t>(data[5]) & 0x7f) << 24) | (static_cast<uint8_t>(data[6]) << 16) |
                   (static_cast<uint8_t>(data[7]) << 8) | static_cast<uint8_t>(data[8]);
        f.payload = data.substr(9, length);
        data.erase(0, 9 + length);
        if (f.type == NGHTTP2_HEADERS) decode(f);
        if (match(f)) hit = std::move(f);
      }
      return hit.has_value();
    });
    if (hit) found = std::move(*hit);
    return hit.has_value();
  }

 private:
  // The server sends neither padding nor priority, and no block larger than
  // one frame here.
  void decode(Frame& f) {
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    while (true) {
      nghttp2_nv nv;
      int inflate_flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
      ASSERT_GE(used, 0);
      in += used;
      left -= static_cast<size_t>(used);
      if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
        f.fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                              std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (used == 0 && left == 0) break;
    }
  }

  RawClient& client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// A socket that takes at most `most` bytes of a write that can't wait, so
// that the connection's batches go out in part at once and the rest later.
class ShortWrites final : public ByteStream {
 public:
  ShortWrites(std::shared_ptr<ByteStream> socket, size_t most) : socket_(std::move(socket)), most_(most) {}
  Task<Result<size_t>> read_some(std::span<char> buffer) override { return socket_->read_some(buffer); }
  Task<Status> write_all(std::span<const char> data) override { return socket_->write_all(data); }
  Task<Status> write_gather(std::span<const std::span<const char>> pieces) override {
    return socket_->write_gather(pieces);
  }
  Result<size_t> write_now(std::span<const std::span<const char>> pieces) override {
    std::vector<std::span<const char>> cut;
    size_t room = most_;
    for (auto piece : pieces) {
      if (room == 0) break;
      cut.push_back(piece.first(std::min(room, piece.size())));
      room -= cut.back().size();
    }
    return socket_->write_now(cut);
  }
  void close() override { socket_->close(); }
  bool reads_when_ready() const override { return socket_->reads_when_ready(); }
  Task<Status> wait_readable() override { return socket_->wait_readable(); }
  Result<std::optional<size_t>> read_now(std::span<char> buffer) override { return socket_->read_now(buffer); }

 private:
  std::shared_ptr<ByteStream> socket_;
  size_t most_;
};

// serve_http2 on a stream the caller owns, as the relay tunnel uses it: the
// outcome tells an orderly end from a keep-alive time-out. With
// `short_writes`, the stream is a ShortWrites of that many bytes.
class DirectServer {
 public:
  explicit DirectServer(std::chrono::milliseconds ping_interval) : DirectServer(with_ping(ping_interval)) {}
  explicit DirectServer(Http2Options options, size_t short_writes = 0) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    acceptor_ =
        std::make_unique<tcp::acceptor>(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    outcome_ = asio::co_spawn(runtime::executor(), serve_one(acceptor_.get(), options, short_writes), asio::use_future);
  }
  uint16_t port() const { return port_; }
  std::future<Status>& outcome() { return outcome_; }

 private:
  static Http2Options with_ping(std::chrono::milliseconds interval) {
    Http2Options options;
    options.ping_interval = interval;
    options.ping_timeout = std::chrono::milliseconds(200);
    return options;
  }
  static Task<Status> serve_one(boost::asio::ip::tcp::acceptor* acceptor, Http2Options options, size_t short_writes) {
    auto socket = co_await acceptor->async_accept(boost::asio::use_awaitable);
    std::shared_ptr<ByteStream> stream =
        std::make_shared<AsioByteStream<boost::asio::ip::tcp::socket>>(std::move(socket));
    if (short_writes > 0) stream = std::make_shared<ShortWrites>(std::move(stream), short_writes);
    Handler handler = &test_handler;
    std::optional<SocketAddress> no_peer;
    co_return co_await serve_http2(stream, std::string(), std::move(handler), no_peer, options);
  }

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::future<Status> outcome_;
};

}  // namespace quillmar::http::test
