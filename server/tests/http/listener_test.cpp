// The listener: binding and its errors, the accept loop, and the choice of
// protocol from a connection's first bytes.
#include "http/server.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "engine_support.h"

namespace quillmar::http::test {
namespace {

TEST(ListenerTest, BindErrors) {
  auto taken = run_task(bind_listener("127.0.0.1:0"));
  ASSERT_TRUE(taken.ok());
  const std::string in_use = "127.0.0.1:" + std::to_string(taken->local_address().port);

  struct Case {
    std::string bind;
    std::string error;  // a prefix of the message
  };
  const Case cases[] = {
      {"nocolon", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"localhost:http", "invalid port value"},
      {"localhost:", "invalid port value"},
      {"no-such-host.invalid:80", "failed to lookup address information: "},
      {in_use, "Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    auto bound = run_task(bind_listener(c.bind));
    ASSERT_FALSE(bound.ok()) << c.bind;
    EXPECT_EQ(bound.error().chain().size(), 1u) << c.bind;
    EXPECT_EQ(bound.error().message().rfind(c.error, 0), 0u) << c.bind << ": " << bound.error().message();
  }
}

TEST(ListenerTest, BindsAddressesAndNames) {
  struct Case {
    const char* bind;
    const char* address;  // the bound IP
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"}, {"localhost:0", nullptr}, {"127.0.0.1:+0", "127.0.0.1"}};
  for (const auto& c : cases) {
    auto bound = run_task(bind_listener(c.bind));
    ASSERT_TRUE(bound.ok()) << c.bind << ": " << bound.error().to_string();
    SocketAddress local = bound->local_address();
    EXPECT_NE(local.port, 0) << c.bind;
    if (c.address) {
      EXPECT_EQ(local.ip.to_string(), c.address) << c.bind;
    }
  }
}

TEST(ListenerTest, BothProtocolsOnOnePort) {
  CurlRun h1 = curl({url("/echo")});
  ASSERT_EQ(h1.exit_code, 0) << h1.err;
  EXPECT_NE(h1.out.find("version=HTTP/1.1\n"), std::string::npos) << h1.out;
  CurlRun h2 = curl({"--http2-prior-knowledge", url("/echo")});
  ASSERT_EQ(h2.exit_code, 0) << h2.err;
  EXPECT_NE(h2.out.find("version=HTTP/2.0\n"), std::string::npos) << h2.out;
}

TEST(ListenerTest, ShortHttp10RequestIsServed) {
  // 24 bytes would be needed to rule the HTTP/2 preface out by length alone.
  RawClient client;
  client.send("GET /peer HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(client.read_to_eof());
  auto answer = parse_answer(client.data(), false, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.rfind("127.0.0.1:", 0), 0u);
}

TEST(ListenerTest, PrefaceInPieces) {
  H2Client client;
  client.request("GET", "/echo?x=1");
  // "PRI * HT", "TP/2.0\r\n\r", "\nSM\r\n\r\n" and the frames, each on its own.
  client.flush({8, 9, 7}, 50);
  ASSERT_TRUE(client.finish(1));
  EXPECT_EQ(client.stream(1).status(), 200);
  EXPECT_NE(client.stream(1).data.find("target=/echo?x=1\n"), std::string::npos);
}

TEST(ListenerTest, PeerOfDualStackListenerStaysMapped) {
  auto bound = run_task(bind_listener("[::]:0"));
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  uint16_t port = bound->local_address().port;
  Handler handler = &test_handler;
  spawn_detached(serve(std::move(bound).value(), std::move(handler)));
  CurlRun run = curl({"http://127.0.0.1:" + std::to_string(port) + "/peer"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("[::ffff:127.0.0.1]:", 0), 0u) << run.out;
}

TEST(ListenerTest, SilentConnectionDoesNotStopOthers) {
  RawClient silent;
  RawClient half;
  half.send("PRI * HTTP/2");  // stops inside the preface
  CurlRun run = curl({url("/fixed")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "hello world");
}

TEST(ListenerTest, AcceptErrorIsLoggedAndAcceptingResumes) {
  static const bool installed = [] {
    log::init_with(*log::Filter::parse("quillmar_server=error"), false);
    return true;
  }();
  (void)installed;
  auto first = run_task(bind_listener("127.0.0.1:0"));
  auto second = run_task(bind_listener("127.0.0.1:0"));
  ASSERT_TRUE(first.ok() && second.ok());
  const uint16_t second_port = second->local_address().port;
  const uint16_t first_port = first->local_address().port;
  const int served_fd = first->release();
  const int spare = dup(served_fd);
  Handler handler = &test_handler;
  spawn_detached(serve(Listener(served_fd), std::move(handler)));
  {
    RawClient warm_up(first_port);
    warm_up.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next_answer(warm_up));
  }

  // Log lines go to standard output; catch them in a pipe for a while.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  dup2(pipe_fds[1], 1);
  // A listening socket shut down for reading fails every accept (EINVAL).
  shutdown(spare, SHUT_RD);
  const std::string line = " ERROR quillmar_server: accept error: Invalid argument (os error 22)\n";
  std::string captured;
  auto count = [&] {
    size_t n = 0;
    for (size_t at = captured.find(line); at != std::string::npos; at = captured.find(line, at + 1)) ++n;
    return n;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() < 2 && std::chrono::steady_clock::now() < end) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) captured.append(buf, static_cast<size_t>(n));
  }
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Two lines a retry apart: the loop went on after the failure.
  EXPECT_GE(count(), 2u) << captured;

  // Give the loop a working socket under the same descriptor: a connection
  // waiting on it is served at the next try.
  RawClient client(second_port);
  const int second_fd = second->release();
  dup2(second_fd, served_fd);
  close(second_fd);
  close(spare);
  client.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = next_answer(client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hello world");
}

}  // namespace
}  // namespace quillmar::http::test
