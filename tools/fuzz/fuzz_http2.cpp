// libFuzzer target for the HTTP/2 connection. The input is what a client
// sends after the connection preface, delivered in pieces by an in-memory
// stream; once it is all read, and the connection has had a moment to
// answer, the stream ends. Whatever the client sends, the connection ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_router.h"
#include "http/http2.h"

using namespace quillmar;
using fuzz::check;
namespace asio = boost::asio;

namespace {

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Reads hand out at most this much, so frames arrive split.
constexpr size_t PIECE = 700;
// Turns of the event loop granted after the input is read, before the end.
constexpr int SETTLE_TURNS = 32;

class MemoryStream final : public http::ByteStream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  Task<Result<size_t>> read_some(std::span<char> buffer) override {
    if (closed_) co_return Error("stream closed");
    if (input_.empty()) {
      for (int i = 0; i < SETTLE_TURNS && !closed_; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (closed_) co_return Error("stream closed");
      co_return size_t{0};
    }
    const size_t n = std::min({buffer.size(), input_.size(), PIECE});
    std::memcpy(buffer.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return n;
  }

  Task<Status> write_all(std::span<const char> data) override {
    if (closed_) co_return Error("stream closed");
    written_ += data.size();
    co_return ok_status();
  }

  void close() override { closed_ = true; }

 private:
  std::string_view input_;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(input);
  bool served = false;
  http::SocketAddress peer{http::IpAddress::v4_from(127, 0, 0, 1), 40000};
  http::Http2Options options;
  asio::co_spawn(io, http::serve_http2(stream, std::string(PREFACE), &fuzz::fuzz_handler, peer, options),
                 [&](std::exception_ptr e, Status) {
                   check(!e, "the connection task does not throw");
                   served = true;
                 });
  while (!served) check(io.run_one() > 0, "the connection ends on its own");
  io.poll();
  return 0;
}
