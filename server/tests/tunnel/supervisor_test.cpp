// The supervisor against a relay that takes the tunnel request and then says
// nothing more: the owner's switch-off ends the attempt at once, whether it
// still waits for the answer or serves the open tunnel, and the switch-on
// starts the next attempt at once.
#include "tunnel/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "../setup/setup_support.h"
#include "core/runtime.h"
#include "shared/state_sections.h"
#include "shared/typed_settings.h"

namespace quillmar::tunnel {
namespace {

using namespace std::chrono_literals;

// Accepts connections, answers the first bytes of each with `answer` (when
// not empty), reads each to its end and remembers which ended.
class SilentRelay {
 public:
  explicit SilentRelay(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        size_t index = fds_.size();
        fds_.push_back(c);
        ended_.push_back(false);
        readers_.emplace_back([this, c, index] {
          char buf[4096];
          bool answered = answer_.empty();
          while (::read(c, buf, sizeof buf) > 0) {
            if (!answered) answered = ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) >= 0;
          }
          std::lock_guard inner(mu_);
          ended_[index] = true;
          cv_.notify_all();
        });
        cv_.notify_all();
      }
    });
  }

  ~SilentRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (int c : fds_) ::close(c);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `n` connections came; false after 10 s.
  bool wait_for_connections(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return fds_.size() >= n; });
  }

  // Waits until the server ended connection `index`; false after 10 s.
  bool wait_for_end(size_t index) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_.size() > index && ended_[index]; });
  }

 private:
  const std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<bool> ended_;
  std::vector<std::thread> readers_;
};

// The supervisor never ends, and its task and the state hold each other
// (the state's wake-up signal keeps the waiting task), so every state stays
// here for the life of the test process rather than showing as a leak.
// Never destroyed, so that they stay reachable at exit.
auto* const g_kept = new std::vector<std::shared_ptr<shared::AppState>>;

SilentRelay* g_relay = nullptr;
bool g_upgraded = false;
std::shared_ptr<shared::AppState> g_state;

Task<http::Response> never_called(http::Request&) { co_return http::Response(500); }

Task<Status> switch_main() {
  spawn_detached(relay_supervisor(g_state, http::Handler(&never_called)));
  shared::AppState& state = *g_state;
  SilentRelay& relay = *g_relay;

  if (!co_await run_blocking([&] { return relay.wait_for_connections(1); })) co_return Error("no first attempt");
  if (g_upgraded) {
    // Connected once the 101 is taken; the relay then never speaks.
    for (int i = 0; !state.relay_connected.load(); ++i) {
      if (i == 1000) co_return Error("relay_connected never set after the 101");
      co_await sleep_for(10ms);
    }
  }
  Status off = co_await shared::with_database(
      state, [&](db::Database& db) { return shared::set_relay_enabled(db, state, false); });
  if (!off) co_return std::move(off).error();
  if (!co_await run_blocking([&] { return relay.wait_for_end(0); }))
    co_return Error("the switch-off left the request open");
  // Cleared once the attempt has been dropped.
  for (int i = 0; state.relay_connected.load(); ++i) {
    if (i == 1000) co_return Error("relay_connected stays set after the switch-off");
    co_await sleep_for(10ms);
  }

  // Off: the supervisor waits for the switch and asks nothing.
  Status on = co_await shared::with_database(
      state, [&](db::Database& db) { return shared::set_relay_enabled(db, state, true); });
  if (!on) co_return std::move(on).error();
  if (!co_await run_blocking([&] { return relay.wait_for_connections(2); }))
    co_return Error("no attempt after the switch-on");

  co_return ok_status();
}

TEST(RelaySupervisorTest, SwitchOffEndsTheAttemptAndSwitchOnRetriesAtOnce) {
  struct Case {
    const char* what;
    std::string answer;
    // Scaled down while the request waits; unscaled on the open tunnel, so
    // that the keep-alive can't be what ends it.
    const char* time_scale;
  };
  const Case cases[] = {
      {"waiting for the answer", "", "100"},
      {"serving the open tunnel",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: quillmar-tunnel\r\n\r\n", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("QUILLMAR_TEST_TIME_SCALE", c.time_scale, 1);
    testing::TempDir dir;
    SilentRelay relay(c.answer);
    g_relay = &relay;
    g_upgraded = !c.answer.empty();
    g_state = setup_test::state_for(dir, relay.url());
    ASSERT_TRUE(g_state);
    setup_test::link_state(*g_state);
    Status outcome = runtime::run(2, &switch_main);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().to_string());
    g_kept->push_back(std::move(g_state));
    g_relay = nullptr;
  }
  unsetenv("QUILLMAR_TEST_TIME_SCALE");
}

}  // namespace
}  // namespace quillmar::tunnel
