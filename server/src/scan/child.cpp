#include "scan/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace quillmar::scan {

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno).context("making a pipe");
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return ok_status();
}

// Releases posix_spawn's attribute objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Waits for `pid` to end; after a kill this is quick.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildExit> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const std::string& name = argv.at(0);
  Fd out_read, out_write, err_read, err_write;
  QM_CHECK(make_pipe(out_read, out_write));
  QM_CHECK(make_pipe(err_read, err_write));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return Error::os(rc).context("can't run " + name);
  out_write.reset();
  err_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildExit exit;
  bool out_open = true;
  bool err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Kill the whole group: a script's children would otherwise keep the pipes open.
      ::kill(-pid, SIGKILL);
      reap(pid);
      return Error(name + " took longer than " + std::to_string(limit.count() / 1000) + " s");
    }
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      reap(pid);
      return Error::os(e).context("waiting for " + name);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const int e = errno;
        ::kill(-pid, SIGKILL);
        reap(pid);
        return Error::os(e).context("reading the output of " + name);
      }
      if (n == 0) {
        (i == 0 ? out_open : err_open) = false;
      } else if (i == 0) {
        exit.stdout_text.append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Both pipes are closed; a program that goes on running without them
  // still has to end within the limit.
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Error::os(errno).context("waiting for " + name);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      return Error(name + " took longer than " + std::to_string(limit.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  exit.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return exit;
}

}  // namespace quillmar::scan
