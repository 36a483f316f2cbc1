// What the start-up tells whoever watches the console once the listener is
// bound: the listening line, then a hint for a linked server or, for one that
// is not linked yet, a banner with its setup URLs and a browser launch.
// Runs once, on the start-up task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::startup {

// The WARN banner's message for an unlinked server. In a container
// (/.dockerenv present) the other-device line is a placeholder; otherwise the
// advertised addresses follow, without those naming 127.0.0.1.
std::string setup_banner(std::string_view bind, const std::vector<std::string>& addresses, bool in_container);

// Logs the listening line and, for a linked server, the hint.
void print_listening(std::string_view bind, bool linked);

// Logs the banner of an unlinked server.
void print_setup_banner(std::string_view bind, const std::vector<std::string>& addresses, bool in_container);

// Opens the desktop's browser on `url` with xdg-open, unless
// QUILLMAR_OPEN_BROWSER is "off", the server runs in a container, or there is
// no graphical display. The child is not waited for here; a thread reaps it.
void open_browser(const std::string& url, bool in_container);

}  // namespace quillmar::startup
