// Which proxy, if any, carries a request to the account service.
//
// The settings come from the usual variables, each in lower and upper case
// (the lower-case one wins when both are set; an empty value counts as
// unset): HTTP_PROXY for http URLs, HTTPS_PROXY for https URLs, ALL_PROXY
// for either when the scheme's own is unset, and NO_PROXY for the hosts
// that are reached directly. The JSON client and the relay tunnel resolve
// through the same settings, so both take the same road. Read once, then
// immutable; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::tessary {

class ProxySettings {
 public:
  // No proxy for anything.
  ProxySettings() = default;

  // The settings of the process environment.
  static ProxySettings from_env();

  // Settings given directly (tests); empty texts count as unset.
  static ProxySettings with(std::string http, std::string https, std::string all, std::string no_proxy);

  // The proxy URL for a request to `url`, or nothing when it goes direct:
  // no proxy for its scheme, its host listed in NO_PROXY, or a URL whose
  // scheme and host can't be told.
  std::optional<std::string> proxy_for(std::string_view url) const;

 private:
  std::optional<std::string> http_;
  std::optional<std::string> https_;
  std::optional<std::string> all_;
  std::string no_proxy_;
};

// Whether `host` (a name, an IPv4 address or an IPv6 address with or
// without brackets) is listed in `no_proxy`: entries separated by commas or
// white space; "*" lists every host; a name lists itself and its sub-domains
// (a leading "." is ignored), letter case ignored; an IP address lists
// itself, and an address with "/bits" its whole network.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The scheme (lower case) and host (without brackets) of an absolute URL.
struct UrlHost {
  std::string scheme;
  std::string host;
};
std::optional<UrlHost> url_host(std::string_view url);

}  // namespace quillmar::tessary
