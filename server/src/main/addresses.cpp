/*
 * Picks the server's display name and works out the URLs it advertises. An explicit list wins;
 * otherwise the bind text is parsed, and only a wildcard address leads to the routing probe for a
 * concrete IP. Failures end in a default name, an empty list or no value.
 */
#include "main/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/number.h"
#include "core/text.h"
#include "http/message.h"
#include "main/config.h"

namespace quillmar::startup {

std::string choose_server_name(const std::optional<std::string>& env_name, const std::optional<std::string>& setting,
                               const std::optional<std::string>& hostname_env,
                               const std::optional<std::string>& etc_hostname) {
  std::optional<std::string> chosen;
  // Only this source is skipped when blank. A blank setting still wins over the host names and so
  // ends as the default at the bottom.
  if (env_name && !text::is_blank(*env_name)) {
    chosen = env_name;
  } else if (setting) {
    chosen = setting;
  } else if (hostname_env) {
    chosen = hostname_env;
  } else if (etc_hostname) {
    chosen = std::string(text::trim(*etc_hostname));
  }
  if (!chosen || text::is_blank(*chosen)) return "Quillmar";
  return *chosen;
}

std::optional<std::string> probe_local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket makes the kernel choose a route and source address, which
  // getsockname then reads, so the order matters. A failed step skips the rest but still reaches
  // the close.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) out = buf;
  }
  ::close(fd);
  return out;
}

namespace {

// A socket address as the listener takes it directly: "a.b.c.d:port" or "[v6]:port".
std::optional<http::SocketAddress> parse_socket_address(std::string_view bind) {
  // The last colon splits off the port, as an IPv6 host has colons itself: "[::1]:8080" gives
  // "[::1]" and 8080.
  auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = bind.substr(0, colon);
  auto port = number::parse_digits(bind.substr(colon + 1));
  // Checked before the narrowing cast below, which would turn 65536 into port 0.
  if (!port || *port > 65535) return std::nullopt;
  std::optional<http::IpAddress> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = http::IpAddress::parse(host.substr(1, host.size() - 2));
    if (ip && !ip->v6) return std::nullopt;
  } else {
    ip = http::IpAddress::parse(host);
    // IPv6 needs its brackets: "::1:8080" would otherwise pass as host "::1" with port 8080.
    if (ip && ip->v6) return std::nullopt;
  }
  if (!ip) return std::nullopt;
  return http::SocketAddress{*ip, static_cast<uint16_t>(*port)};
}

}  // namespace

std::vector<std::string> advertised_addresses(std::string_view bind, const std::optional<std::string>& advertise,
                                              std::optional<std::string> (*probe)()) {
  if (advertise) return config::split_list(*advertise, false);
  auto addr = parse_socket_address(bind);
  if (!addr) return {};
  if (!addr->ip.is_unspecified()) return {"http://" + addr->to_string()};
  auto ip = probe();
  if (!ip || *ip == "0.0.0.0") return {};
  return {"http://" + *ip + ":" + std::to_string(addr->port)};
}

}  // namespace quillmar::startup
