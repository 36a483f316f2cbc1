/*
 * Decides whether a request comes from home or away and which client address to report. The
 * via_relay mark is looked at first and selects the source: the relay's headers, or the socket
 * peer.
 */
#include "auth/origin.h"

namespace quillmar::auth {

bool is_local_address(const http::IpAddress& address) {
  const http::IpAddress ip = address.unmapped();
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168);
  }
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  // The mask 0xfe lets both fc and fd match; 0xc0 keeps the top two bits, so fe80 to febf match.
  return loopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool is_away(const http::Request& request) {
  if (request.via_relay) {
    const std::string* away = request.headers.get(AWAY_HEADER);
    // A missing header counts as away.
    return away == nullptr || *away != "0";
  }
  if (request.peer) return !is_local_address(request.peer->ip);
  return false;
}

std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  const std::string* value = headers.get(name);
  if (value == nullptr) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  return *value;
}

std::optional<std::string> client_address(const http::Request& request) {
  if (request.via_relay) return header_text(request.headers, CLIENT_IP_HEADER);
  if (request.peer) return request.peer->ip.unmapped().to_string();
  return std::nullopt;
}

}  // namespace quillmar::auth
