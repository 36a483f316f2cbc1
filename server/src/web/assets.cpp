/*
 * Serves the embedded web files from one fixed table, which lookups scan by name; the page
 * template is kept apart from it.
 */
#include "web/assets.h"

namespace quillmar::web {

namespace embedded {
extern const std::string_view APP_JS;
extern const std::string_view LOCAL_CSS;
extern const std::string_view QUILLMAR_CSS;
extern const std::string_view GEIST_WOFF2;
extern const std::string_view GEIST_MONO_WOFF2;
extern const std::string_view ICON_SVG;
extern const std::string_view INDEX_HTML;
}  // namespace embedded

// Built on the first call and holds views, not copies of the bytes. INDEX_HTML is left out, so
// find_asset doesn't find it and it doesn't feed the asset version.
const std::array<WebAsset, 6>& web_assets() {
  static const std::array<WebAsset, 6> assets = {{
      {"app.js", "text/javascript; charset=utf-8", embedded::APP_JS},
      {"local.css", "text/css; charset=utf-8", embedded::LOCAL_CSS},
      {"quillmar.css", "text/css; charset=utf-8", embedded::QUILLMAR_CSS},
      {"geist.woff2", "font/woff2", embedded::GEIST_WOFF2},
      {"geist-mono.woff2", "font/woff2", embedded::GEIST_MONO_WOFF2},
      {"icon.svg", "image/svg+xml", embedded::ICON_SVG},
  }};
  return assets;
}

std::string_view index_template() { return embedded::INDEX_HTML; }

// The pointer leads into the static table, so it stays valid and the caller must not free it.
const WebAsset* find_asset(std::string_view name) {
  for (const auto& a : web_assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace quillmar::web
