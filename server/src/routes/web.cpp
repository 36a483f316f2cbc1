/*
 * Answers the web app's requests from memory: a path of "/_app/" plus one segment is looked up as
 * an asset, and any other path gets the page. web_router builds a single IndexPage, whose
 * constructor prepares the headers, and its handler then calls app_file or answer() for each
 * request.
 */
#include "routes/web.h"

#include "api/context.h"
#include "api/form.h"
#include "core/text.h"
#include "shared/app_state.h"
#include "web/assets.h"
#include "web/page.h"

namespace quillmar::routes {

namespace {

constexpr std::string_view APP_PREFIX = "/_app/";

// Tab, printable ASCII and bytes from 128 up pass, so a line break, a NUL or DEL (127) fails. The
// loop variable is unsigned because bytes above 127 could be negative as plain char.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t' || (c >= 32 && c <= 126) || c >= 128) continue;
    return false;
  }
  return true;
}

}  // namespace

IndexPage::IndexPage(std::string_view tessary_public_url) {
  headers_.add("content-type", "text/html; charset=utf-8");
  headers_.add("cache-control", "no-cache");
  headers_.add("referrer-policy", "no-referrer");
  headers_.add("x-frame-options", "DENY");
  headers_.add("x-content-type-options", "nosniff");
  std::string policy = web::content_security_policy(tessary_public_url);
  if (valid_header_value(policy)) headers_.add("content-security-policy", std::move(policy));
}

http::Response IndexPage::answer() const {
  http::Response r(200, http::StaticBody{web::render_index_page()});
  r.headers = headers_;
  return r;
}

http::Response app_file(std::string_view file) {
  const web::WebAsset* asset = web::find_asset(file);
  if (asset == nullptr) return http::Response(404);
  http::Response r(200, http::StaticBody{asset->bytes});
  r.headers.add("content-type", std::string(asset->content_type));
  r.headers.add("cache-control", "public, max-age=86400");
  r.headers.add("x-content-type-options", "nosniff");
  return r;
}

http::Handler web_router(std::shared_ptr<shared::AppState> state) {
  // The page's headers are written once for the configuration.
  auto page = std::make_shared<const IndexPage>(state->tessary_public_url);
  return [page](http::Request& request) -> Task<http::Response> {
    std::string_view path = request.path;
    // "/_app/{file}" takes exactly one non-empty segment; anything else is a page path.
    if (path.substr(0, APP_PREFIX.size()) == APP_PREFIX) {
      std::string_view segment = path.substr(APP_PREFIX.size());
      // "/_app/" and "/_app/a/b" fall through to the page with 200, not 404. The slash is looked
      // for before decoding, so "a%2Fb" still counts as one segment.
      if (!segment.empty() && segment.find('/') == std::string_view::npos) {
        std::string file = api::percent_decode(segment, false);
        if (!text::is_valid_utf8(file)) {
          co_return api::plain_text(400, "Invalid URL: Cannot parse `file` with value `" + text::to_utf8_lossy(file) +
                                             "` as UTF-8");
        }
        co_return app_file(file);
      }
    }
    co_return page->answer();
  };
}

}  // namespace quillmar::routes
