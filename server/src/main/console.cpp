/*
 * Builds the start-up messages and launches the browser. The banner's text is made apart from its
 * logging and goes out as one log message; a browser that can't be started leaves a debug line and
 * doesn't fail the start-up.
 */
#include "main/console.h"

#include <sys/wait.h>

#include <thread>

#include "core/env.h"
#include "core/error.h"
#include "core/log.h"
#include "main/config.h"
#include "system/spawn.h"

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

  // Output to /dev/null: the browser's chatter is no log line of ours.
  auto started = system::spawn_program({"xdg-open", url}, system::SpawnOptions{});
  if (!started) {
    log::debug(log::MAIN, "couldn't open a browser: " + started.error().to_string());
    return;
  }
  const pid_t pid = *started;
  // An ended child stays a zombie until it is waited for, and waiting here would hold up the
  // start-up. `pid` is captured by copy because the detached thread can outlive this call.
  std::thread([pid] {
    int status;
    // Only a wait interrupted by a signal is repeated; any other failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quillmar::startup
