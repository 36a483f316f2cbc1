// Serving the web app on the local listener: the page on every non-API GET
// path, and the assets under /_app/{file}.
//
// The page is built once, on first use, under a one-time initialisation;
// handlers may run on any worker thread. Page and assets are answered as
// static bytes, never copied per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace quillmar::web {

// SipHash-1-3 with the zero key over every asset's name, 0xFF, its length
// (u64 little-endian) and its bytes, in table order.
uint64_t asset_version();

// `asset_version` in lower-case hex without leading zeros.
std::string asset_version_text();

// The page template with every "{{v}}" replaced by the asset version.
const std::string& render_index_page();

// The scheme, host and port of the public account-service URL, for connect-src.
std::string_view policy_origin(std::string_view tessary_public_url);

// The page's Content-Security-Policy for that URL.
std::string content_security_policy(std::string_view tessary_public_url);

// The page's answer for one configuration, built once: the page bytes are
// sent without a copy and the policy is written once, not per request.
class IndexPage {
 public:
  explicit IndexPage(std::string_view tessary_public_url);
  // 200 with the page and its headers.
  http::Response answer() const;

 private:
  http::Headers headers_;
};

// GET fallback of the local router: 200 with the page and its headers.
http::Response index_page(std::string_view tessary_public_url);

// GET /_app/{file}: 200 with the asset, or 404 with an empty body.
http::Response app_file(std::string_view file);

}  // namespace quillmar::web
