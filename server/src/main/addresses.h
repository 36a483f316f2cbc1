// The server's name and the addresses it advertises, as the start-up
// resolves them. Pure rules plus one routing probe; nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::startup {

// The name from its sources in order of preference: QUILLMAR_NAME (when not
// blank), the stored setting (whatever it holds), HOSTNAME (whatever it
// holds), /etc/hostname (trimmed). A missing or blank winner gives "Quillmar";
// otherwise the winner is used untrimmed.
std::string choose_server_name(const std::optional<std::string>& env_name, const std::optional<std::string>& setting,
                               const std::optional<std::string>& hostname_env,
                               const std::optional<std::string>& etc_hostname);

// The local IP the system would use towards the documentation address
// 192.0.2.1:9 (a UDP connect sends nothing); nothing on any failure.
std::optional<std::string> probe_local_ip();

// QUILLMAR_ADVERTISE_URLS when given (`advertise`), else derived from the bind
// text: "http://{bind}" for a specific IP, "http://{local ip}:{port}" for
// 0.0.0.0 or ::, nothing for a host name. `probe` finds the local IP.
std::vector<std::string> advertised_addresses(std::string_view bind, const std::optional<std::string>& advertise,
                                              std::optional<std::string> (*probe)() = &probe_local_ip);

}  // namespace quillmar::startup
