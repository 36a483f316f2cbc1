// The web app's files, built into the program.
//
// WEB_ASSETS lists the six files served under /_app/ in a fixed order (the
// order also feeds the asset version). The bytes live for the whole process;
// reading them needs no lock.
#pragma once

#include <array>
#include <string_view>

namespace quillmar::web {

struct WebAsset {
  std::string_view name;
  std::string_view content_type;
  std::string_view bytes;
};

// app.js, local.css, quillmar.css, geist.woff2, geist-mono.woff2, icon.svg.
const std::array<WebAsset, 6>& web_assets();

// The page template, with "{{v}}" where the asset version goes.
std::string_view index_template();

// The asset of exactly this name (case-sensitive), or null.
const WebAsset* find_asset(std::string_view name);

}  // namespace quillmar::web
