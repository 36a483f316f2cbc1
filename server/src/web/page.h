// The web app's page: its text with the asset version filled in, and the
// Content-Security-Policy it is served with. The HTTP answers are the web
// routes' (routes/web.h).
//
// The page is built once, on first use, under a one-time initialisation, and
// lives for the whole process; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quillmar::web
