// Running routers in-process for the API tests: requests built by hand,
// answers awaited on a private io_context, log output captured in a child
// process (the log sink can be installed once per process only).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "http/message.h"

namespace quillmar::api_test {

inline http::Request make_request(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  for (auto& [name, value] : headers) r.headers.add(name, std::move(value));
  if (body) r.body = std::make_unique<http::FixedBodyReader>(std::move(*body));
  return r;
}

inline http::Response run(const http::Handler& handler, http::Request& request) {
  boost::asio::io_context io;
  std::optional<http::Response> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handler(request), [&](std::exception_ptr e, http::Response r) {
    failure = e;
    out = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline http::Response run(const http::Handler& handler, std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::optional<std::string> body = std::nullopt) {
  http::Request r = make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
  return run(handler, r);
}

// The bytes of a fixed body, owned or static.
inline std::string body_of(const http::Response& r) { return std::string(r.fixed_body().value()); }

inline std::string header(const http::Response& r, const char* name) {
  const std::string* v = r.headers.get(name);
  return v != nullptr ? *v : "(none)";
}

// The lines `body` logs in a child process whose sink has the filter
// `spec` (the server's default filter when null), colours off, with the
// timestamp cut off and latencies written as "N ms".
inline std::vector<std::string> log_lines(const char* spec, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    auto filter = spec != nullptr ? log::Filter::parse(spec) : log::Filter::default_filter();
    log::init_with(filter ? *filter : log::Filter::default_filter(), false);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  const std::regex latency("latency=[0-9]+ ms");
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl - start);
    start = nl == std::string::npos ? out.size() : nl + 1;
    // "2026-03-01T09:30:05.123456Z " precedes the level.
    if (line.size() > 28) line = line.substr(28);
    lines.push_back(std::regex_replace(line, latency, "latency=N ms"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("child failed");
  return lines;
}

}  // namespace quillmar::api_test
