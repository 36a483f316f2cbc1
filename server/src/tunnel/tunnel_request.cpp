/*
 * Turns URL text into connection endpoints and writes out the heads of the tunnel's HTTP requests.
 * A URL is first cut into raw pieces, then its host and port are checked and its target escaped;
 * proxy URLs take the same road with looser scheme rules and a different default port. The request
 * writers take the finished endpoint and append header lines to a string. Nothing is kept between
 * calls.
 */
#include "tunnel/tunnel_request.h"

#include <arpa/inet.h>

#include "core/number.h"
#include "core/text.h"
#include "tessary/client.h"

namespace quillmar::tunnel {

namespace {

// Touches A to Z alone, whatever the locale, so "HTTPS" compares equal to "https" in the scheme
// checks.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects the address without brackets; a host name makes inet_pton return 0, so it is later
// written without brackets.
bool is_ipv6(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Bytes that may stand in a path or query as they are; every other byte is
// written as %XX. "%" stays, so an already encoded URL keeps its meaning.
bool keep_in_target(unsigned char c) {
  // Space, control bytes, DEL and all bytes from 0x80 up are refused, so UTF-8 text is escaped
  // byte by byte: "é" becomes %C3%A9.
  if (c <= 0x20 || c >= 0x7f) return false;
  return c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' && c != '|' && c != '}' &&
         c != '#';
}

std::string encode_target(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would give a negative index into `hex`. A space, 0x20, gives
  // digits 2 and 0.
  for (unsigned char c : raw) {
    if (keep_in_target(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from sign-extending over their neighbours. "a:b"
    // packs to 0x613a62, whose four 6-bit groups 24, 19, 41, 34 give "YTpi".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(table[(v >> k) & 63]);
  }
  // One or two bytes are left over, padded with zero bits and "=": "a" gives "YQ==" and "ab" gives
  // "YWI=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(rest == 2 ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Tab and bytes from 0x80 up pass, and so does an empty value; CR and LF are refused with the
// other control bytes.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct Split {
  std::string scheme;
  std::string userinfo;
  std::string hostport;
  std::string rest;  // from the first "/", "?" or "#"
};

std::optional<Split> split_url(std::string_view url, bool scheme_required) {
  Split out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    if (scheme_required) return std::nullopt;
  } else {
    for (char c : url.substr(0, sep)) out.scheme.push_back(ascii_lower(c));
    url.remove_prefix(sep + 3);
  }
  // The authority is cut off before the search for "@", so an "@" in the path or query isn't taken
  // for the end of credentials.
  auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  out.rest = end == std::string_view::npos ? "" : std::string(url.substr(end));
  // The last "@" counts, so a password with a bare "@" stays whole: "u:p@x@h" has host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  out.hostport = std::string(authority);
  return out;
}

// May already have written `host` when it returns an error, so the outputs count only on success.
Status split_host_port(const std::string& hostport, uint16_t default_port, std::string& host, uint16_t& port) {
  std::string_view hp = hostport;
  std::string_view port_text;
  // Brackets keep the address's own colons apart from the port's: "[::1]:8443" gives host "::1"
  // and port text "8443".
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address");
    host = std::string(hp.substr(1, close - 1));
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid port number");
      port_text = after.substr(1);
    }
  } else {
    auto colon = hp.rfind(':');
    host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hp.substr(colon + 1);
  }
  if (host.empty()) return Error("empty host");
  port = default_port;
  // "h:" has no port text and takes the default, just like "h".
  if (!port_text.empty()) {
    auto n = number::parse_digits(port_text);
    // The range check must precede the cast, which would wrap 70000 to 4464.
    if (!n || *n > 65535) return Error("invalid port number");
    port = static_cast<uint16_t>(*n);
  }
  return ok_status();
}

// Leaves out the scheme's default port: "h" with 443 under https stays "h", while "::1" with 8443
// becomes "[::1]:8443".
std::string authority_of(const std::string& host, uint16_t port, uint16_t default_port) {
  std::string shown = is_ipv6(host) ? "[" + host + "]" : host;
  if (port != default_port) shown += ":" + std::to_string(port);
  return shown;
}

}  // namespace

Result<Endpoint> parse_url(std::string_view url) {
  auto parts = split_url(url, true);
  if (!parts) return Error("relative URL without a base");
  Endpoint out;
  uint16_t default_port = 0;
  if (parts->scheme == "https") {
    out.tls = true;
    default_port = 443;
  } else if (parts->scheme == "http") {
    default_port = 80;
  } else {
    return Error("unsupported URL scheme " + parts->scheme);
  }
  QM_CHECK(split_host_port(parts->hostport, default_port, out.host, out.port));
  out.authority = authority_of(out.host, out.port, default_port);
  std::string rest = parts->rest.substr(0, parts->rest.find('#'));
  if (rest.empty() || rest.front() == '?') rest = "/" + rest;
  out.target = encode_target(rest);
  return out;
}

Result<Proxy> parse_proxy(std::string_view url) {
  auto parts = split_url(url, false);
  if (!parts) return Error("invalid proxy URL");
  if (!parts->scheme.empty() && parts->scheme != "http") return Error("unsupported proxy scheme " + parts->scheme);
  Proxy out;
  QM_CHECK(split_host_port(parts->hostport, 1080, out.host, out.port));
  if (!parts->userinfo.empty()) {
    // Decoded before encoding, so "u:p%40x" sends the password "p@x".
    out.authorization = "Basic " + base64(text::percent_decode(parts->userinfo));
  }
  return out;
}

Result<std::string> upgrade_request(const Endpoint& endpoint, std::string_view server_secret,
                                    const std::optional<std::string>& absolute_url,
                                    const std::optional<std::string>& proxy_authorization) {
  if (!valid_header_value(server_secret)) return Error("server secret isn't a valid header value");
  // The absolute URL goes out as given; `host` still names the endpoint, not the proxy.
  std::string out = "GET " + (absolute_url ? *absolute_url : endpoint.target) + " HTTP/1.1\r\n";
  out += "host: " + endpoint.authority + "\r\n";
  out += "authorization: Bearer ";
  out += server_secret;
  out += "\r\n";
  out += "connection: upgrade\r\n";
  out += "upgrade: quillmar-tunnel\r\n";
  out += "user-agent: ";
  out += tessary::USER_AGENT;
  out += "\r\n";
  if (proxy_authorization) out += "proxy-authorization: " + *proxy_authorization + "\r\n";
  out += "\r\n";
  return out;
}

std::string connect_request(const Endpoint& endpoint, const std::optional<std::string>& proxy_authorization) {
  // Built anew because endpoint.authority drops a default port, while CONNECT needs one even for
  // 443.
  std::string authority =
      (is_ipv6(endpoint.host) ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\n";
  out += "host: " + authority + "\r\n";
  if (proxy_authorization) out += "proxy-authorization: " + *proxy_authorization + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace quillmar::tunnel
