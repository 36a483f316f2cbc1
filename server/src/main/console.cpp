#include "main/console.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/env.h"
#include "core/error.h"
#include "core/log.h"
#include "main/config.h"

extern char** environ;

namespace quillmar::startup {

std::string setup_banner(std::string_view bind, const std::vector<std::string>& addresses, bool in_container) {
  std::vector<std::string> lines;
  lines.push_back(config::local_url(bind) + " on this machine");
  if (in_container) {
    lines.push_back("http://<this machine's address>:" + std::string(config::port_text(bind)) + " from another device");
  } else {
    for (const auto& a : addresses) {
      if (a.find("127.0.0.1") == std::string::npos) lines.push_back(a);
    }
  }
  std::string message =
      "\n\n  This Quillmar server isn't linked to an account yet, so it won't share or play anything.\n"
      "  Open its setup page in a browser on the same network to link it:";
  for (const auto& l : lines) message += "\n      " + l;
  message += "\n";
  return message;
}

void print_listening(std::string_view bind, bool linked) {
  log::info(log::MAIN, "Quillmar server listening on http://" + std::string(bind));
  if (linked) log::info(log::MAIN, "open " + config::local_url(bind) + " in a browser on this network to watch");
}

void print_setup_banner(std::string_view bind, const std::vector<std::string>& addresses, bool in_container) {
  log::warn(log::MAIN, setup_banner(bind, addresses, in_container));
}

void open_browser(const std::string& url, bool in_container) {
  if (env::is_off("QUILLMAR_OPEN_BROWSER")) return;
  if (in_container) return;
  if (!env::present("DISPLAY") && !env::present("WAYLAND_DISPLAY")) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The server ignores SIGPIPE; the browser should not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log::debug(log::MAIN, "couldn't open a browser: " + Error::os(rc).to_string());
    return;
  }
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quillmar::startup
