// Test support for the HTTP engine: the runtime on a thread of its own, one
// listener on 127.0.0.1 with a handler whose paths act out the cases, and
// three clients: curl, a raw socket for exact bytes, and a small nghttp2
// client for what curl can't do (a preface in pieces, resets, pings).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "http/message.h"
#include "http/server.h"
#include "http/static_file.h"

// Tests and server share one process: the runtime runs on a background thread, coroutines handed
// to run_task execute there, and the test thread blocks for their results. Listeners start lazily
// on a port the system picks and stay up for later tests. Requests reach test_handler, which
// chooses a case by path, takes its parameters from the query string and leaves counts in g_events
// for the test thread to read. Clients run on the test thread with blocking sockets and deadlines,
// so a silent server ends in a false or empty result. The runtime must be up before run_task,
// server_port or a client is used.
extern char** environ;

namespace quillmar::http::test {

// ---- the runtime ----

inline std::atomic<bool> g_runtime_stop{false};
// Fulfilled from inside the runtime, so whoever waits on it knows that coroutines are really being
// run. A promise can be set once and its future taken once, which allows one start per process.
inline std::promise<void> g_runtime_started;

// Keeps the runtime alive for the whole test run: it reports the start, then sleeps in 10 ms steps
// until the stop flag is set. Shutdown is therefore noticed about 10 ms after TearDown asks for
// it.
inline Task<Status> runtime_main() {
  g_runtime_started.set_value();
  while (!g_runtime_stop.load()) co_await sleep_for(std::chrono::milliseconds(10));
  co_return ok_status();
}

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A write to a connection the peer has closed would otherwise kill the whole test process;
    // ignored, it comes back as an EPIPE error.
    signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([] { (void)runtime::run(4, &runtime_main); });
    // Without this wait the first test could call runtime::executor() before the runtime is
    // running.
    g_runtime_started.get_future().wait();
  }
  void TearDown() override {
    g_runtime_stop = true;
    // The flag has to be set before the join, since runtime_main loops until it sees it. A
    // std::thread destroyed while still joinable ends the process.
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Registered during static initialisation, before the tests run. As an inline variable it exists
// once however many test sources include this header, so there is one runtime. GoogleTest owns the
// object and deletes it.
inline ::testing::Environment* const g_runtime_environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Runs `task` on the runtime and waits for its result on the test thread.
template <typename T>
T run_task(Task<T> task) {
  // An exception that leaves the task is stored in the future and thrown again by get(), so it
  // shows up in the calling test. The call blocks its thread and belongs on the test thread, not
  // inside a coroutine.
  return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

// Polls `done` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still checks once.
  return done();
}

// ---- what the test handler records ----

class Registry {
 public:
  // Called from handlers and body sources on runtime threads while the test thread reads, hence
  // the lock here and in count().
  void bump(const std::string& key) {
    std::lock_guard lock(mu_);
    ++counts_[key];
  }
  int count(const std::string& key) {
    std::lock_guard lock(mu_);
    // A key never bumped reads as 0. The lookup inserts that zero entry, which is why this method
    // can't be const.
    return counts_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Counts are never cleared between tests, so each test needs keys of its own; see unique_key().
inline Registry g_events;

// Walks the pairs between '&' signs and returns the first match, without percent-decoding. For
// "n=3&size=5" and "size" it skips "n=3" and returns "5". A missing name, a name without '=' and
// an empty value all give "", so callers can't tell them apart.
inline std::string query_param(const Request& request, std::string_view name) {
  if (!request.query) return "";
  std::string_view q = *request.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

// The fallback covers a missing or empty value. Text that doesn't start with a number makes
// std::stol throw inside the handler.
inline long query_number(const Request& request, std::string_view name, long fallback) {
  std::string v = query_param(request, name);
  return v.empty() ? fallback : std::stol(v);
}

// Chunks of `size` letters, `count` of them (for ever when negative), or an
// error after `fail_after` chunks. Records "{key}:pulled" per next() and
// "{key}:destroyed" when it is destroyed.
class TestSource final : public BodySource {
 public:
  TestSource(std::string key, long count, long size, long fail_after)
      : key_(std::move(key)), count_(count), size_(size), fail_after_(fail_after) {}
  // Lets a test check that the engine lets go of a body source, also when the client leaves before
  // the body has ended.
  ~TestSource() override { g_events.bump(key_ + ":destroyed"); }

  Task<Result<std::optional<std::string_view>>> next() override {
    g_events.bump(key_ + ":pulled");
    // Tested before the normal end, so with fail=3 and n=3 the fourth pull gives the error and not
    // the end of the body.
    if (fail_after_ >= 0 && produced_ == fail_after_) co_return Error("the disk went away");
    // An empty optional marks the end of the body. A body of three chunks that is read to its end
    // therefore records four pulls.
    if (count_ >= 0 && produced_ == count_) co_return std::optional<std::string_view>{};
    ++produced_;
    // One buffer, rewritten in place: the engine must be done with the last
    // chunk before it asks for the next.
    piece_.assign(static_cast<size_t>(size_), static_cast<char>('a' + produced_ % 26));
    // The view points into piece_, so it holds only until the next call or until the source is
    // destroyed. The counter was raised before the letter was chosen: the first chunk is made of
    // 'b', the second of 'c', and the 26th of 'a'.
    co_return std::optional<std::string_view>(piece_);
  }

 private:
  std::string key_;
  long count_, size_, fail_after_;
  long produced_ = 0;
  std::string piece_;
};

// Each case is chosen by the exact path; anything else gets the 404 at the end. Parameters come
// from the query, so a test sets up its case through the URL alone.
inline Task<Response> test_handler(Request& request) {
  const std::string& path = request.path;
  if (path == "/echo") {
    std::string out = "method=" + request.method + "\ntarget=" + request.target + "\npath=" + request.path +
                      "\nquery=" + request.query.value_or("<none>") +
                      "\nversion=" + std::string(version_text(request.version)) +
                      "\npeer=" + (request.peer ? request.peer->to_string() : "<none>") + "\n";
    // Fields are listed in the order the request holds them, one "h:name=value" line each, so
    // repeated names stay visible.
    for (const auto& h : request.headers) out += "h:" + h.name + "=" + h.value + "\n";
    co_return Response::with(200, "text/plain", out);
  }
  if (path == "/fixed") {
    Response r = Response::with(200, "text/plain; charset=utf-8", "hello world");
    r.headers.add("X-Mixed-Case", "Value");
    co_return r;
  }
  if (path == "/static") {
    // Constant bytes, as the embedded assets are: borrowed by every answer.
    static const std::string bytes(256 * 1024, 'f');
    // The string is a function-level static and outlives every response that borrows it. A local
    // string would be gone while the body was still being sent.
    co_return Response(200, StaticBody{bytes});
  }
  if (path == "/peer") co_return Response(200, request.peer ? request.peer->to_string() + "\n" : "<none>\n");
  if (path == "/stream") {
    Response r(200);
    // With length=1 the announced length is count times size, 3 * 5 = 15 by default. The "declare"
    // parameter instead announces whatever the test gives, which need not match the bytes the
    // source produces.
    long count = query_number(request, "n", 3), size = query_number(request, "size", 5);
    if (query_param(request, "length") == "1") r.headers.set("content-length", std::to_string(count * size));
    if (!query_param(request, "declare").empty()) r.headers.set("content-length", query_param(request, "declare"));
    r.body = std::make_unique<TestSource>(query_param(request, "key"), count, size, query_number(request, "fail", -1));
    co_return r;
  }
  if (path == "/upload") {
    // The default limit is 2 MiB. Each outcome maps to a status of its own, so the client can tell
    // a body over the limit (413) from one that broke off (400).
    BodyRead read = co_await request.body->read_all(static_cast<size_t>(query_number(request, "limit", 2097152)));
    switch (read.outcome) {
      case BodyRead::Outcome::Complete: co_return Response(200, "got:" + read.data);
      case BodyRead::Outcome::TooLarge: co_return Response(413, "too large");
      case BodyRead::Outcome::Failed: co_return Response(400, "failed: " + read.error);
    }
  }
  if (path == "/file") {
    Response r = co_await serve_file(request, query_param(request, "path"));
    // A head longer than the socket takes at once, so the head before the
    // file bytes has to wait for the client.
    if (const long pad = query_number(request, "pad", 0); pad > 0)
      r.headers.add("x-pad", std::string(static_cast<size_t>(pad), 'p'));
    co_return r;
  }
  // Leaves the handler as an exception in place of a response, for tests of what the client then
  // gets.
  if (path == "/throw") throw std::runtime_error("handler broke");
  if (path == "/sleep") {
    // "started" without a later "slept" shows that the handler was dropped during its sleep, for
    // instance after the client went away.
    g_events.bump(query_param(request, "key") + ":started");
    co_await sleep_for(std::chrono::milliseconds(query_number(request, "ms", 100)));
    g_events.bump(query_param(request, "key") + ":slept");
    co_return Response(200, "slept");
  }
  if (path == "/rendezvous") {
    // Answers "met" only when `n` requests with the same key run at once.
    std::string key = query_param(request, "key") + ":arrived";
    g_events.bump(key);
    long n = query_number(request, "n", 2);
    // At most 1000 waits of 5 ms, so about 5 s before a lone request gives up and answers "alone".
    // Arrivals are counted and never taken back, so a reused key would answer "met" too early.
    for (int i = 0; i < 1000 && g_events.count(key) < n; ++i) co_await sleep_for(std::chrono::milliseconds(5));
    co_return Response(200, g_events.count(key) >= n ? "met" : "alone");
  }
  if (path == "/text") {
    // `bytes` bytes of a pattern, written in pieces or as one string.
    const long bytes = query_number(request, "bytes", 0);
    // Filled in place: a sanitizer build on a busy machine takes seconds to
    // append 16 MB a byte at a time, holding up the worker thread.
    std::string text(static_cast<size_t>(bytes), '\0');
    char* out = text.data();
    // The i / 26 term shifts each run of 26 letters by one: byte 0 is 'a', byte 1 is 'h', byte 26
    // is (182 + 1) % 26 = 1, so 'b'. Lost or swapped stretches are thus more likely to show than
    // with a plain repeat.
    for (long i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    if (query_param(request, "pieces") != "1") co_return Response::with(200, "application/json", text);
    TextBlocks pieces;
    pieces.append(text);
    co_return Response::with_pieces(200, "application/json", std::move(pieces));
  }
  if (path == "/status") {
    // The body is set whatever the code, so statuses that must not carry one, such as 204 and 304,
    // can be tried with a handler that supplies it anyway.
    Response r(static_cast<int>(query_number(request, "code", 200)), "some body");
    if (!query_param(request, "length").empty()) r.headers.set("content-length", query_param(request, "length"));
    co_return r;
  }
  co_return Response(404, "no such case");
}

// The listener all tests share, started on first use.
inline uint16_t server_port() {
  // Initialising a local static is thread-safe and happens once. If binding fails, the exception
  // leaves the variable uninitialised and the next call tries again.
  static const uint16_t port = [] {
    auto bound = run_task(bind_listener("127.0.0.1:0"));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    // Port 0 asked the system for a free port, so the real number is known only after binding. It
    // must be read before the listener is moved into serve().
    uint16_t p = bound->local_address().port;
    Handler handler = &test_handler;
    spawn_detached(serve(std::move(bound).value(), std::move(handler)));
    return p;
  }();
  return port;
}

// A second listener whose HTTP/1.1 connections have 1 s limits, started on
// first use.
inline uint16_t short_limits_port() {
  static const uint16_t port = [] {
    auto bound = run_task(bind_listener("127.0.0.1:0"));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    uint16_t p = bound->local_address().port;
    FrontOptions limits;
    // One second keeps timeout tests short. These tests need a listener of their own, as slower
    // tests on the shared one would run into such limits.
    limits.first_header_timeout = limits.keep_alive_timeout = limits.progress_timeout = std::chrono::seconds(1);
    Handler handler = &test_handler;
    spawn_detached(serve(std::move(bound).value(), std::move(handler), limits));
    return p;
  }();
  return port;
}

// Points at the shared listener only. `path` must start with '/' and may carry a query.
inline std::string url(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(server_port()) + std::string(path);
}

// A key no other test uses.
inline std::string unique_key() {
  static std::atomic<int> n{0};
  return "k" + std::to_string(n.fetch_add(1));
}

// ---- curl ----

struct CurlRun {
  // Stays -1 when curl was ended by a signal. An HTTP error status alone leaves it at 0 unless the
  // arguments include an option such as --fail.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs curl with `args` after "-sS --noproxy * --max-time 20".
inline CurlRun curl(std::vector<std::string> args) {
  std::vector<std::string> all{"curl", "-sS", "--noproxy", "*", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in `all`, which must not change from here until the spawn.
  // No shell is involved, so "*" reaches curl as it is.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copies of the write ends: while one is open, the reads below would
  // never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("can't run curl");

  CurlRun run;
  // Both pipes are drained together. Reading one to its end first could leave curl blocked on the
  // other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // The 30 s wait is longer than curl's own 20 s limit, so curl normally ends first.
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll() skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop again.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// ---- a raw TCP client ----

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int on = 1;
    // Turns off Nagle's algorithm, so small writes go out at once and are not held back to be
    // joined with later ones. Tests that send a request in pieces depend on this.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  RawClient() : RawClient(server_port()) {}
  ~RawClient() { close(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // A closed connection ends the send quietly; the test learns of it from what it reads
      // afterwards.
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `done(data())` holds, the peer closes or `timeout` passes.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The buffer is checked before any read, so bytes left over from an earlier call can satisfy
    // `done` without touching the socket. Whatever arrived is kept in data_ when the result is
    // false.
    while (!done(data_)) {
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      read_once(static_cast<int>(left.count()));
    }
    return true;
  }
  // Reads until the peer closes; false when it doesn't within `timeout`.
  bool read_to_eof(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    read_until([](const std::string&) { return false; }, timeout);
    return eof_;
  }
  // Reads what arrives within `ms` (for asserting that nothing more came).
  void read_for(int ms) {
    read_until([](const std::string&) { return false; }, std::chrono::milliseconds(ms));
  }

  std::string& data() { return data_; }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void read_once(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A receive error such as a reset counts as the end too, so eof() means that nothing more
      // will come, not that the close was orderly.
      eof_ = true;
    } else {
      data_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string data_;
  bool eof_ = false;
};

// One HTTP/1.1 answer taken from the front of raw bytes.
struct RawAnswer {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent
  std::string body;
  bool chunked = false;
  size_t size = 0;  // bytes of `data` the answer took

  // Compares names exactly, case included, and returns the first match. The pointer is valid as
  // long as the answer is.
  const std::string* field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Parses the first answer in `data`; nothing while it is incomplete. Without
// a length or chunking the body runs to the end of `data` once `eof`.
inline std::optional<RawAnswer> parse_answer(std::string_view data, bool head_request = false, bool eof = false) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  RawAnswer a;
  std::string_view head = data.substr(0, end);
  auto line_end = head.find("\r\n");
  a.status_line = std::string(head.substr(0, line_end));
  // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  a.status = std::stoi(a.status_line.substr(9, 3));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t pos = end + 4;
  // These answers have no body even when they carry a content-length, as an answer to HEAD may.
  // Waiting for those bytes would never end, so the caller must say when the request was a HEAD.
  bool bodiless = head_request || a.status < 200 || a.status == 204 || a.status == 304;
  const std::string* te = a.field("transfer-encoding");
  const std::string* cl = a.field("content-length");
  if (bodiless) {
    // nothing follows
  } else if (te && *te == "chunked") {
    a.chunked = true;
    while (true) {
      auto nl = data.find("\r\n", pos);
      if (nl == std::string_view::npos) return std::nullopt;
      size_t size = std::stoul(std::string(data.substr(pos, nl - pos)), nullptr, 16);
      pos = nl + 2;
      // The 2 is the line end after the chunk's data. For "5\r\nhello\r\n0\r\n\r\n" the data
      // starts at 3, the next size line at 10, and the zero chunk ends the answer at 15.
      if (data.size() < pos + size + 2) return std::nullopt;
      a.body.append(data.substr(pos, size));
      pos += size + 2;
      if (size == 0) break;
    }
  } else if (cl) {
    size_t size = std::stoul(*cl);
    if (data.size() < pos + size) return std::nullopt;
    a.body = std::string(data.substr(pos, size));
    pos += size;
  } else {
    if (!eof) return std::nullopt;
    a.body = std::string(data.substr(pos));
    pos = data.size();
  }
  a.size = pos;
  return a;
}

// Reads one whole answer from `client` and removes it from the buffer.
inline std::optional<RawAnswer> next_answer(RawClient& client, bool head_request = false,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<RawAnswer> answer;
  client.read_until(
      [&](const std::string& d) {
        answer = parse_answer(d, head_request, false);
        return answer.has_value();
      },
      timeout);
  // A body without length or chunking is complete only when the peer closes, so the buffer is
  // parsed again with `eof` set. Only the answer's own bytes are erased: pipelined answers stay
  // for the next call, and a 100 Continue is returned as an answer by itself.
  if (!answer && client.eof()) answer = parse_answer(client.data(), head_request, true);
  if (answer) client.data().erase(0, answer->size);
  return answer;
}

// ---- a small HTTP/2 client on nghttp2 ----

class H2Client {
 public:
  struct Stream {
    std::vector<int> statuses;  // 1xx first, then the final status
    std::vector<std::pair<std::string, std::string>> fields;
    std::string data;
    bool closed = false;
    uint32_t error_code = 0;
    // What the request still has to send, and whether it ends there.
    std::string pending;
    bool body_ends = true;

    int status() const { return statuses.empty() ? 0 : statuses.back(); }
    const std::string* field(std::string_view name) const {
      for (const auto& [n, v] : fields) {
        if (n == name) return &v;
      }
      return nullptr;
    }
  };

  explicit H2Client(uint16_t port, bool answer_pings = true) : socket_(port) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    if (!answer_pings) nghttp2_option_set_no_auto_ping_ack(opt, 1);
    // `this` becomes the callbacks' user pointer, so the client must stay at the same address. The
    // session copies the callbacks and options, which is why both can be freed right after.
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 requires SETTINGS as the client's first frame. It is only queued here and leaves with
    // the first flush().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  H2Client() : H2Client(server_port()) {}
  ~H2Client() { nghttp2_session_del(session_); }

  // Sends what the session has queued; with `pieces`, split into writes of
  // those sizes with a pause between them.
  void flush(const std::vector<size_t>& pieces = {}, int pause_ms = 0) {
    std::string out;
    const uint8_t* p;
    ssize_t n;
    // nghttp2's pointer is valid only until the next call, so the bytes are copied. Gathering
    // everything first lets the cuts fall anywhere, also inside a frame: 60 bytes with pieces {10,
    // 20} go out as 10, 20 and the remaining 30.
    while ((n = nghttp2_session_mem_send(session_, &p)) > 0)
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    size_t at = 0;
    for (size_t piece : pieces) {
      if (at >= out.size()) break;
      socket_.send(std::string_view(out).substr(at, piece));
      at += piece;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    if (at < out.size()) socket_.send(std::string_view(out).substr(at));
  }

  // Queues a request and returns its stream id; nothing is sent before flush() or pump_until(). No
  // body ends the stream with the headers, while an empty body still goes through read_body. With
  // `body_ends` false the stream stays open for send_body().
  int32_t request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> fields = {},
                  std::optional<std::string> body = std::nullopt, bool body_ends = true) {
    std::vector<std::pair<std::string, std::string>> all{
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    auto st = std::make_unique<Stream>();
    Stream* raw = st.get();
    // The library keeps this raw pointer while it sends the body. The Stream is held by unique_ptr
    // in streams_, so its address stays the same as the map grows.
    provider.source.ptr = raw;
    if (body) {
      raw->pending = *body;
      raw->body_ends = body_ends;
    }
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, raw);
    streams_[id] = std::move(st);
    return id;
  }

  // Adds bytes to a request body that is still open.
  void send_body(int32_t id, const std::string& bytes, bool ends) {
    // `id` must come from request() and that request must have had a body, if only an empty one;
    // otherwise there is no stream entry or no provider to resume.
    streams_[id]->pending += bytes;
    streams_[id]->body_ends = ends;
    // read_body parks a stream that has nothing to send, and the library doesn't ask again until
    // it is resumed.
    nghttp2_session_resume_data(session_, id);
  }

  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until `done` holds, the connection closes or `timeout`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Flushing each round also sends what the library queued by itself, such as SETTINGS and
      // PING acknowledgements and window updates. Without those a large answer would stall.
      flush();
      // Checked before the connection's end, so a condition met by the last bytes before a close
      // still counts as success.
      if (done()) return true;
      if (socket_.eof() || std::chrono::steady_clock::now() >= end) return false;
      socket_.read_for(5);
      if (!socket_.data().empty()) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(socket_.data().data()),
                                 socket_.data().size());
        // The session keeps half-received frames itself, so the buffer can be emptied even when a
        // read ended in the middle of one.
        socket_.data().clear();
      }
    }
  }
  // A reset closes a stream as well, so true doesn't mean the request succeeded; look at
  // error_code and status().
  bool finish(int32_t id) {
    return pump_until([&] { return streams_[id]->closed; });
  }

  Stream& stream(int32_t id) { return *streams_[id]; }
  const std::map<int32_t, uint32_t>& settings() const { return settings_; }
  // How many body bytes the client may still send on the whole connection: it falls with data sent
  // and rises with the server's window updates.
  int32_t connection_window() { return nghttp2_session_get_remote_window_size(session_); }
  // Announces `size` as the initial window of every stream.
  void set_initial_window(uint32_t size) {
    // Limits how much body the server may send per stream before it needs a window update; 0 holds
    // back all body data while headers still pass.
    nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, size};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
  }
  // Frames that serve no stream.
  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  void send_settings() { nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0); }
  void open_connection_window(int32_t increment) {
    // Stream 0 stands for the connection as a whole.
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, increment);
  }
  // On a stream the client never opens.
  void prioritize(int32_t id) {
    nghttp2_priority_spec spec;
    nghttp2_priority_spec_init(&spec, 0, 16, 0);
    nghttp2_submit_priority(session_, NGHTTP2_FLAG_NONE, id, &spec);
  }
  bool goaway_received() const { return goaway_received_; }
  bool connection_closed() const { return socket_.eof(); }
  int pings_received() const { return pings_; }
  RawClient& socket() { return socket_; }

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    // Returning 0 tells nghttp2 to carry on; a field for a stream this client didn't open is
    // dropped.
    if (it == self->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // Each head adds its status, so 100 followed by 200 leaves both in order and status() gives
      // 200. Other fields of all heads share one list.
      it->second->statuses.push_back(std::stoi(v));
    } else {
      it->second->fields.emplace_back(n, v);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) it->second->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      // The entry stays in the map after the close, so tests can still read its status, fields and
      // data. The code is 0 for a stream that ended normally.
      it->second->closed = true;
      it->second->error_code = code;
    }
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    // An acknowledgement carries no values and only confirms the client's own settings, so it is
    // left out. A later SETTINGS frame overwrites the values it repeats.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (size_t i = 0; i < frame->settings.niv; ++i)
        self->settings_[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
    }
    // Counts pings the server started, not its replies to ping().
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) ++self->pings_;
    if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_received_ = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    // Returning 0 bytes here would not pause the stream; the deferred code does, until send_body()
    // resumes it.
    if (st->pending.empty() && !st->body_ends) return NGHTTP2_ERR_DEFERRED;
    size_t n = std::min(length, st->pending.size());
    std::memcpy(buf, st->pending.data(), n);
    st->pending.erase(0, n);
    // The end is flagged together with the last bytes. With 20000 pending and at most 16384 per
    // call, the first call sends 16384 without the flag and the second 3616 with it.
    if (st->pending.empty() && st->body_ends) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  RawClient socket_;
  nghttp2_session* session_ = nullptr;
  bool goaway_received_ = false;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::map<int32_t, uint32_t> settings_;
  int pings_ = 0;
};

}  // namespace quillmar::http::test
