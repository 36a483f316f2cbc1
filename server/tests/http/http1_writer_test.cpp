// The gather of an HTTP/1.1 write: any number of buffers go out in order,
// each send resuming where the last one stopped, inside a buffer or at its
// end.
#include "http/http1_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::http {
namespace {

TEST(Http1WriterTest, GatherSendsEveryBufferInOrderAcrossShortSends) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases{
      {"one", {100000}},
      {"four, one empty", {3, 0, 70000, 5}},
      {"more than four", {1, 2, 3, 40000, 5, 6, 70000}},
      {"many small", std::vector<size_t>(40, 999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A small send buffer, so most sends take only part of what is left.
    const int small = 4096;
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<std::string> pieces;
    std::string expected;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      expected += pieces.back();
    }
    std::vector<boost::asio::const_buffer> buffers;
    for (const auto& p : pieces) buffers.push_back(boost::asio::buffer(p));
    Http1Writer::Gather gather(buffers);
    EXPECT_EQ(gather.left, expected.size());

    std::string received;
    char chunk[8192];
    while (gather.left > 0) {
      const ssize_t sent = gather.send(fds[0]);
      ASSERT_TRUE(sent > 0 || errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      const ssize_t n = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
    }
    ::shutdown(fds[0], SHUT_WR);
    for (ssize_t n; (n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<size_t>(n));
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace quillmar::http
