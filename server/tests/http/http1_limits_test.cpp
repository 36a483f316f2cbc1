// The time limits of HTTP/1.1 connections, on a listener whose limits are
// all 1 s: every way a connection waits for its client (for a header, for
// body bytes, for the client to take answer bytes on each write path) ends
// the connection once its limit has passed.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "engine_support.h"

namespace quillmar::http::test {
namespace {

enum class ServerEnd { Missing, Unowned, Owned };

// The server's end of `client`'s connection as the kernel's table shows it:
// Owned while a socket of this process holds it; Unowned once it is closed
// (or not yet accepted), while the kernel may still send what was queued.
ServerEnd server_end(const RawClient& client, uint16_t server_port) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(const_cast<RawClient&>(client).fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return ServerEnd::Missing;
  }
  const unsigned long client_port = ntohs(local.sin_port);
  auto port_of = [](const std::string& address) {
    return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
  };
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the headings
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (port_of(local_address) == server_port && port_of(remote_address) == client_port) {
      return inode == "0" ? ServerEnd::Unowned : ServerEnd::Owned;
    }
  }
  return ServerEnd::Missing;
}

// A file of `size` bytes, removed after the test.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    char name[] = "/tmp/quillmar-http1-limits-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    const std::string block(64 * 1024, 'f');
    for (size_t written = 0; written < size; written += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        throw std::runtime_error("write failed");
      }
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Http1LimitsTest, EveryWaitForTheClientEndsAtItsLimit) {
  // Each answer is far more than the socket buffers of both ends hold
  // (4 MiB of send buffer at most on Linux, a small receive buffer here).
  constexpr size_t LARGE = 8 * 1024 * 1024;
  const TempFile file(LARGE);
  const TempFile small_file(1024);
  const std::string large = std::to_string(LARGE);
  struct Case {
    const char* name;
    std::string sent;
    bool takes_an_answer_first = false;  // then waits as an idle keep-alive connection
  };
  const std::vector<Case> cases{
      {"no first header", ""},
      {"a header cut short", "GET /fixed HTTP/1.1\r\nHost: x\r\nX-Half"},
      {"idle keep-alive", "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"a body that stops", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"},
      {"a fixed answer not read", "GET /text?bytes=" + large + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a large answer in pieces not read", "GET /text?pieces=1&bytes=" + large + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a chunked answer not read", "GET /stream?n=512&size=16384 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"file bytes not read", "GET /file?path=" + file.path() + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"the head before a file not read",
       "GET /file?pad=" + large + "&path=" + small_file.path() + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an HTTP/1.0 answer to the end not read", "GET /stream?n=512&size=16384 HTTP/1.0\r\n\r\n"},
  };

  // All at once, so the table takes one limit's time rather than one each.
  using Clock = std::chrono::steady_clock;
  const uint16_t port = short_limits_port();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<Clock::time_point> waiting_since;
  for (const Case& c : cases) {
    const auto before = Clock::now();
    auto client = std::make_unique<RawClient>(port);
    const int receive_buffer = 64 * 1024;
    ASSERT_EQ(setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    client->send(c.sent);
    // Accepted first, so that a connection still queued is not taken for a closed one.
    ASSERT_TRUE(wait_until([&] { return server_end(*client, port) == ServerEnd::Owned; })) << c.name;
    if (c.takes_an_answer_first) {
      ASSERT_TRUE(next_answer(*client)) << c.name;
    }
    waiting_since.push_back(c.takes_an_answer_first ? Clock::now() : before);
    clients.push_back(std::move(client));
  }
  std::vector<std::optional<Clock::time_point>> closed(cases.size());
  wait_until(
      [&] {
        bool all = true;
        for (size_t i = 0; i < cases.size(); ++i) {
          if (!closed[i] && server_end(*clients[i], port) != ServerEnd::Owned) closed[i] = Clock::now();
          all = all && closed[i];
        }
        return all;
      },
      std::chrono::seconds(20));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!closed[i]) {
      ADD_FAILURE() << "the connection is still open";
      continue;
    }
    // Not before its limit: the wait began after `waiting_since`.
    EXPECT_GE(*closed[i] - waiting_since[i], std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace quillmar::http::test
