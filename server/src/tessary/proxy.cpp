/*
 * Decides which proxy, if any, a URL is fetched through, from settings read from the environment
 * or given as texts. proxy_for splits the URL with url_host, picks the scheme's proxy or the
 * general one, and then lets the exception list overrule that choice. Exceptions compare address
 * hosts by family and prefix, and named hosts by whole domain labels. A result of nullopt means no
 * proxy, which is also the answer for a URL without a host or with another scheme.
 */
#include "tessary/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/env.h"
#include "core/number.h"

namespace quillmar::tessary {

namespace {

// Gives `with` the same rule as the environment: an empty text is no proxy, so the general one can
// step in.
std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The lower-case variable, else the upper-case one; empty counts as unset.
std::optional<std::string> either_case(const char* lower, const char* upper) {
  if (auto v = env::get_non_empty(lower)) return v;
  return env::get_non_empty(upper);
}

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Bytes are in network order, and an IPv4 address fills just the first four, so two values are
// comparable only when their families agree.
struct Ip {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  // Exception entries may write an IPv6 address in brackets, which inet_pton doesn't accept.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool same_prefix(const Ip& a, const Ip& b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    unsigned byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, std::string_view host, const std::optional<Ip>& host_ip) {
  if (entry == "*") return true;
  if (host_ip) {
    std::string_view addr = entry;
    std::optional<uint64_t> bits;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      bits = number::parse_digits(entry.substr(slash + 1));
      if (!bits) return false;
    }
    auto net = parse_ip(addr);
    if (!net || net->family != host_ip->family) return false;
    // An entry without a slash uses the full width, so it matches that one address only.
    unsigned width = host_ip->family == AF_INET ? 32 : 128;
    unsigned prefix = bits ? static_cast<unsigned>(*bits) : width;
    if (prefix > width) return false;
    return same_prefix(*net, *host_ip, prefix);
  }
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // An entry of dots only must not match, or its empty suffix would fit other hosts.
  if (entry.empty()) return false;
  std::string e = lower(entry), h = lower(host);
  if (!e.empty() && e.back() == '.') e.pop_back();
  if (h == e) return true;
  // The character before the suffix must be a dot: "example.com" matches "api.example.com" but not
  // "badexample.com".
  return h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.';
}

}  // namespace

std::optional<UrlHost> url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlHost out;
  out.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // An IPv6 address has colons of its own, so the bracket ends it and not the port's colon:
    // "[::1]:8080" gives "::1".
    out.host = std::string(rest.substr(1, close - 1));
  } else {
    out.host = std::string(rest.substr(0, rest.find(':')));
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto host_ip = parse_ip(host);
  size_t i = 0;
  while (i < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t\n", i);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(i, end - i);
    // Neighbouring separators, as in "a, b", leave empty entries, which are skipped.
    if (!entry.empty() && entry_matches(entry, host, host_ip)) return true;
    i = end + 1;
  }
  return false;
}

ProxySettings ProxySettings::from_env() {
  ProxySettings s;
  s.http_ = either_case("http_proxy", "HTTP_PROXY");
  s.https_ = either_case("https_proxy", "HTTPS_PROXY");
  s.all_ = either_case("all_proxy", "ALL_PROXY");
  s.no_proxy_ = either_case("no_proxy", "NO_PROXY").value_or("");
  return s;
}

ProxySettings ProxySettings::with(std::string http, std::string https, std::string all, std::string no_proxy) {
  ProxySettings s;
  s.http_ = non_empty(std::move(http));
  s.https_ = non_empty(std::move(https));
  s.all_ = non_empty(std::move(all));
  s.no_proxy_ = std::move(no_proxy);
  return s;
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view url) const {
  auto target = url_host(url);
  if (!target) return std::nullopt;
  std::optional<std::string> proxy;
  // The general proxy is only a fallback: with both https_ and all_ set, an https URL uses https_.
  if (target->scheme == "https") proxy = https_ ? https_ : all_;
  else if (target->scheme == "http") proxy = http_ ? http_ : all_;
  if (!proxy) return std::nullopt;
  if (no_proxy_matches(no_proxy_, target->host)) return std::nullopt;
  return proxy;
}

}  // namespace quillmar::tessary
