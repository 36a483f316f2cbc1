/*
 * Runs a program with a pipe on each of its output streams, drains both with poll until they
 * close, then waits for the program to exit. One deadline covers both phases. Early ends inside
 * the poll loop and at the deadline go through end_group, which kills the process group and
 * collects the child; the Fd objects close the pipes on every return.
 */
#include "scan/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "system/spawn.h"

namespace quillmar::scan {

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source gives up its descriptor, so that just one object closes it; a second close could
  // hit an unrelated file that has since been given the same number.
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
  // Close-on-exec keeps these ends out of programs other threads start meanwhile; an inherited
  // write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno).context("making a pipe");
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return ok_status();
}

// Waits for `pid` to end; after a kill this is quick.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildExit> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            size_t output_limit) {
  const std::string& name = argv.at(0);
  Fd out_read, out_write, err_read, err_write;
  QM_CHECK(make_pipe(out_read, out_write));
  QM_CHECK(make_pipe(err_read, err_write));

  system::SpawnOptions options;
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  // The child's pid is then its group's id too, which end_group relies on when it signals -pid.
  options.own_group = true;
  Result<pid_t> started = system::spawn_program(argv, options);
  if (!started) return std::move(started).error().context("can't run " + name);
  const pid_t pid = *started;
  // The parent's copies must go once the child has its own: read reports the end of a pipe only
  // after every write end is closed.
  out_write.reset();
  err_write.reset();

  // Ends the group (a script's children would otherwise keep the pipes open).
  auto end_group = [pid] {
    ::kill(-pid, SIGKILL);
    reap(pid);
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildExit exit;
  bool out_open = true;
  bool err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end_group();
      return Error(name + " took longer than " + std::to_string(limit.count() / 1000) + " s");
    }
    // poll skips an entry whose descriptor is -1, so a stream that has ended no longer wakes the
    // loop.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    // The cap keeps the value within int. With 150 s left and a silent child the waits are 60, 60
    // and 30 s.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the kill and wait in end_group can overwrite errno.
      const int e = errno;
      end_group();
      return Error::os(e).context("waiting for " + name);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        const int e = errno;
        end_group();
        return Error::os(e).context("reading the output of " + name);
      }
      if (n == 0) {
        (i == 0 ? out_open : err_open) = false;
      } else if (i == 0) {
        // Checked before appending, so the text never exceeds the limit: with a limit of 100 and
        // 60 held, 40 more bytes are kept and 41 end the run.
        if (exit.stdout_text.size() + static_cast<size_t>(n) > output_limit) {
          end_group();
          exit.stdout_text.clear();
          exit.stdout_text.shrink_to_fit();
          exit.output_cut_off = true;
          return exit;
        }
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
    // Looked at after waitpid, so a program that has already ended is taken by its exit status
    // even when the deadline has just passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      end_group();
      return Error(name + " took longer than " + std::to_string(limit.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  exit.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return exit;
}

}  // namespace quillmar::scan
