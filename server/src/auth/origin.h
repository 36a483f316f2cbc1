// Where a request comes from: the home network or away.
//
// A request reaches the server directly, on the local listener with its
// peer's socket address, or through the relay tunnel, marked `via_relay`,
// with the client's facts in two headers the relay sets. Those headers are
// read only on relay requests, so a client that sends them itself changes
// nothing.
//
// Pure functions of the request; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace quillmar::auth {

// Set by the relay: the address of the client at the far end.
inline constexpr std::string_view CLIENT_IP_HEADER = "x-quillmar-client-ip";
// Set by the relay: exactly "0" when the client is at home.
inline constexpr std::string_view AWAY_HEADER = "x-quillmar-away";

// True for IPv4 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12 and
// 192.168.0.0/16, and IPv6 ::1, fc00::/7 and fe80::/10; an IPv4-mapped
// address (::ffff:a.b.c.d) is judged as its IPv4 address.
bool is_local_address(const http::IpAddress& ip);

// Whether the request comes from away: a relay request unless its
// x-quillmar-away is exactly "0"; a direct request when its peer is not a
// local address; a request with neither is at home.
bool is_away(const http::Request& request);

// The first value of header `name` when every byte of it is a tab or visible
// ASCII (0x20 to 0x7E); nothing otherwise or when the header is absent.
std::optional<std::string> header_text(const http::Headers& headers, std::string_view name);

// The client's address as the session records it: on a relay request the
// x-quillmar-client-ip value when every byte is visible ASCII, a blank or a
// tab; on a direct request the peer's IP in standard form (an IPv4-mapped
// address as dotted IPv4), without the port; otherwise nothing.
std::optional<std::string> client_address(const http::Request& request);

}  // namespace quillmar::auth
