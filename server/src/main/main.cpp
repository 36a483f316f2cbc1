// Process entry: prepares the process, builds the runtime, runs the
// asynchronous main and turns its outcome into the exit status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <sodium.h>

#include "core/runtime.h"
#include "main/allocator_policy.h"
#include "main/startup.h"

namespace {

// Standard descriptors that are closed are opened on /dev/null, so a later
// open can't take their number and receive log lines.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

void fail(const quillmar::Error& error) {
  std::string report = error.report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  reopen_closed_std_fds();
  quillmar::allocator_policy::apply();
  // Writing to a closed connection must fail for the writer, not end the process.
  signal(SIGPIPE, SIG_IGN);

  // The signature checks and the random generator need the library set up first.
  if (sodium_init() < 0) {
    fail(quillmar::Error("the cryptography library can't be set up"));
    return 1;
  }

  auto workers = quillmar::runtime::worker_threads_from_env();
  if (!workers) {
    fail(workers.error());
    return 1;
  }
  size_t count = workers->value_or(quillmar::runtime::available_cpus().value_or(1));

  quillmar::Status outcome = quillmar::runtime::run(count, &quillmar::startup::async_main);
  if (!outcome) {
    fail(outcome.error());
    return 1;
  }
  return 0;
}
