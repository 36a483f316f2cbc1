/*
 * Sends answer bytes with sendmsg, sendfile or send, each wrapped as a step that returns a count
 * or leaves errno. Apart from send_now, which tries once, they share a loop that repeats the step
 * until nothing is left and suspends only when the socket is full. Counts go to the progress
 * limit, and the queue size noted before a wait lets it credit bytes that leave the kernel
 * meanwhile.
 */
#include "http/http1_writer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmar::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ssize_t Http1Writer::Gather::send(int fd) {
  msghdr message{};
  message.msg_iov = iov.data() + first;
  message.msg_iovlen = iov.size() - first;
  // MSG_DONTWAIT keeps this call from blocking even before send_until_done has switched the
  // socket's mode, as send_now never does that.
  const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return n;
  // With buffers of 10, 100 and 2 bytes and n = 60, the first is passed and the second resumes at
  // byte 50 with 50 to go.
  left -= static_cast<uint64_t>(n);
  // Past the buffers that went out whole, into the one cut short.
  size_t sent = static_cast<size_t>(n);
  while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
  if (sent > 0) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
    iov[first].iov_len -= sent;
  }
  return n;
}

// True may still leave bytes in `gather`, so the caller must check `left` and go on with
// send_rest.
bool Http1Writer::send_now(Gather& gather) {
  if (gather.left == 0) return true;
  const ssize_t n = gather.send(socket_.native_handle());
  if (n > 0) progress_.moved(static_cast<size_t>(n));
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

Task<bool> Http1Writer::send_rest(Gather& gather) {
  auto step = [&]() -> ssize_t { return gather.send(socket_.native_handle()); };
  co_return co_await send_until_done(step, gather.left);
}

Task<bool> Http1Writer::send_file(const FileExtent& extent) {
  off_t offset = static_cast<off_t>(extent.offset);
  uint64_t left = extent.length;
  auto step = [&]() -> ssize_t {
    // sendfile advances `offset` itself and leaves the descriptor's own file position alone.
    const ssize_t n = ::sendfile(socket_.native_handle(), extent.fd, &offset, static_cast<size_t>(left));
    if (n > 0) left -= static_cast<uint64_t>(n);
    return n;
  };
  co_return co_await send_until_done(step, left);
}

Task<bool> Http1Writer::send_head_before_file(std::string_view head) {
  uint64_t left = head.size();
  auto step = [&]() -> ssize_t {
    const ssize_t n = ::send(socket_.native_handle(), head.data() + (head.size() - left), static_cast<size_t>(left),
                             MSG_MORE | MSG_NOSIGNAL);
    if (n > 0) left -= static_cast<uint64_t>(n);
    return n;
  };
  co_return co_await send_until_done(step, left);
}

// Calls `step` (a send of the rest on the non-blocking socket: a count, or
// -1 with errno) until `left` is 0. False on an error, or when a step sends
// nothing (the file is shorter than it was).
template <typename Step>
Task<bool> Http1Writer::send_until_done(Step& step, const uint64_t& left) {
  boost::system::error_code ec;
  // sendfile takes no per-call non-blocking flag, so the socket's mode must be set before the
  // first step.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (ec) co_return false;
  while (left > 0) {
    const ssize_t n = step();
    if (n > 0) {
      progress_.moved(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // Noted before the limit's time runs, as taken_while_waiting reports 0 without a baseline.
    queued_ = queued();
    progress_.wait();
    auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    progress_.stop_waiting();
    queued_.reset();
    if (wait_ec) co_return false;
  }
  co_return true;
}

std::optional<size_t> Http1Writer::queued() const {
  int bytes = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<size_t>(bytes);
}

// A queue that shrinks from 900 to 650 bytes gives 250, and 650 becomes the new baseline, so no
// byte counts twice.
size_t Http1Writer::taken_while_waiting() {
  if (!queued_) return 0;
  const std::optional<size_t> now = queued();
  if (!now) return 0;
  const size_t taken = *queued_ > *now ? *queued_ - *now : 0;
  queued_ = now;
  return taken;
}

}  // namespace quillmar::http
