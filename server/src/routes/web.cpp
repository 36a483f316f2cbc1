#include "routes/web.h"

#include "api/context.h"
#include "api/form.h"
#include "core/text.h"
#include "lib/state.h"
#include "web/page.h"

namespace quillmar::routes {

namespace {

constexpr std::string_view APP_PREFIX = "/_app/";

}  // namespace

http::Handler web_router(std::shared_ptr<lib::AppState> state) {
  // The page's headers are written once for the configuration.
  auto page = std::make_shared<const web::IndexPage>(state->tessary_public_url);
  return [page](http::Request& request) -> Task<http::Response> {
    std::string_view path = request.path;
    // "/_app/{file}" takes exactly one non-empty segment; anything else is a page path.
    if (path.substr(0, APP_PREFIX.size()) == APP_PREFIX) {
      std::string_view segment = path.substr(APP_PREFIX.size());
      if (!segment.empty() && segment.find('/') == std::string_view::npos) {
        std::string file = api::percent_decode(segment, false);
        if (!text::is_valid_utf8(file)) {
          co_return api::plain_text(400, "Invalid URL: Cannot parse `file` with value `" +
                                             text::to_utf8_lossy(file) + "` as UTF-8");
        }
        co_return web::app_file(file);
      }
    }
    co_return page->answer();
  };
}

}  // namespace quillmar::routes
