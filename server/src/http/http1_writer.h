// The sending side of an HTTP/1.1 connection: answer bytes written from the
// connection's thread straight to its non-blocking socket.
//
// What the socket takes at once goes without a trip through the reactor; a
// full send buffer is waited out under the connection's progress limit,
// whose expiry closes the socket: every byte sent counts towards it, and
// only the waits for the client to take bytes run its time. Every way an
// answer leaves (buffers, file bytes with sendfile, the head before them)
// goes through one wait, so each has that limit. The connection begins the
// limit's count for each answer.
//
// A full socket wakes its writer only once about a third of its send buffer
// is free, which on a buffer of megabytes can take a player that reads in
// small bursts longer than the limit. So when a window runs out during a
// wait, the bytes the client took from the socket's queue meanwhile count
// too.
//
// Threads: used only on the connection's worker thread; one send at a time.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/task.h"
#include "http/message.h"
#include "http/progress_meter.h"

namespace quillmar::http {

class Http1Writer {
 public:
  // Buffers as the iovecs of one sendmsg, moved past what went. Up to four
  // (a chunk's size line, the chunk and its end; a head and a fixed body)
  // are held in place; more take a heap block.
  struct Gather {
    template <typename Buffers>
    explicit Gather(const Buffers& buffers) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b = *it;
        if (b.size() == 0) continue;
        iov.push_back({const_cast<void*>(b.data()), b.size()});
        left += b.size();
      }
    }
    // One non-blocking send of what is left: a count, or -1 with errno.
    ssize_t send(int fd);

    boost::container::small_vector<iovec, 4> iov;
    size_t first = 0;  // the first not sent whole
    uint64_t left = 0;
  };

  Http1Writer(boost::asio::ip::tcp::socket& socket, ProgressLimit& progress) : socket_(socket), progress_(progress) {
    progress_.count_late([this] { return taken_while_waiting(); });
  }
  Http1Writer(const Http1Writer&) = delete;
  Http1Writer& operator=(const Http1Writer&) = delete;

  // Sends what the socket takes of `gather` at once, from here and without
  // a task: an answer that fits the send buffer is then complete. False when
  // the connection broke.
  bool send_now(Gather& gather);
  // Sends the rest of `gather`. False when the connection broke.
  Task<bool> send_rest(Gather& gather);
  // Sends `buffers`. False when the connection broke.
  template <typename Buffers>
  Task<bool> write(const Buffers& buffers) {
    Gather gather(buffers);
    co_return co_await send_rest(gather);
  }
  // Sends the bytes of `extent` from the page cache with sendfile. False
  // when the connection broke or the file ended early.
  Task<bool> send_file(const FileExtent& extent);
  // Sends an answer's head that file bytes follow, flagged MSG_MORE: it
  // leaves in one segment with the first of them instead of alone, so the
  // client wakes once for both. False when the connection broke.
  Task<bool> send_head_before_file(std::string_view head);

 private:
  template <typename Step>
  Task<bool> send_until_done(Step& step, const uint64_t& left);
  // The bytes of the socket's queue, sent and not yet acknowledged or not
  // yet sent; nothing when the socket can't tell.
  std::optional<size_t> queued() const;
  // While a send waits: the bytes that left the socket's queue since the
  // wait began or this was last asked.
  size_t taken_while_waiting();

  boost::asio::ip::tcp::socket& socket_;
  ProgressLimit& progress_;
  // While a send waits, what queued() gave when last asked.
  std::optional<size_t> queued_;
};

}  // namespace quillmar::http
