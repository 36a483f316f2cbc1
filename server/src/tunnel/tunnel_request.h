// The tunnel request as bytes, and the addresses it goes to.
//
// The tunnel is one HTTP/1.1 upgrade request, written here by hand so that
// its header lines go out exactly as given, in lower case and in order. Its
// road: straight to the account service, or through an HTTP proxy, with
// CONNECT for https and the absolute form for http, as the JSON client does.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar::tunnel {

// Where a URL points.
struct Endpoint {
  bool tls = false;  // https
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as it goes into `host` and CONNECT ("[::1]:8443")
  std::string target;     // the path and query, percent-encoded where a path may not hold a byte
};

// Reads an http or https URL. Errors: "relative URL without a base",
// "unsupported URL scheme {scheme}", "empty host", "invalid port number".
Result<Endpoint> parse_url(std::string_view url);

// A proxy as the proxy variables name it: "http://[user:password@]host[:port]"
// or the same without a scheme (port 1080 when absent, as curl takes it).
struct Proxy {
  std::string host;
  uint16_t port = 0;
  // "Basic ..." for a proxy URL with credentials.
  std::optional<std::string> authorization;
};

// Errors: "unsupported proxy scheme {scheme}" (only http proxies carry the
// tunnel), and those of parse_url.
Result<Proxy> parse_proxy(std::string_view url);

// The upgrade request for `endpoint`: "GET {target}" (or the absolute URL
// `absolute_url` through a plain proxy), then host, authorization "Bearer
// {secret}", connection "upgrade", upgrade "quillmar-tunnel", user-agent
// and, through a proxy, proxy-authorization. Errors: "server secret isn't a
// valid header value" (so a stored secret can't add header lines).
Result<std::string> upgrade_request(const Endpoint& endpoint, std::string_view server_secret,
                                    const std::optional<std::string>& absolute_url,
                                    const std::optional<std::string>& proxy_authorization);

// "CONNECT {authority} HTTP/1.1" with host and, when given, proxy-authorization.
std::string connect_request(const Endpoint& endpoint, const std::optional<std::string>& proxy_authorization);

}  // namespace quillmar::tunnel
