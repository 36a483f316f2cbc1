/*
 * Splits a path into views of its names, with a leading "/" kept as a component of its own, and
 * builds comparison, rebuilding and last-name lookup on that list. The views point into the
 * caller's text, which must outlive them.
 */
#include "core/path.h"

#include <algorithm>

namespace quillmar::path {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool at_or_below(std::string_view p, std::string_view base) {
  const auto pc = components(p);
  const auto bc = components(base);
  // The size test comes first because std::equal reads as many items from pc as bc holds. An empty
  // base has no components, so every path counts as below it.
  return bc.size() <= pc.size() && std::equal(bc.begin(), bc.end(), pc.begin());
}

std::string normal(std::string_view p) {
  std::string out;
  for (std::string_view c : components(p)) {
    if (c == "/") {
      out = "/";
      continue;
    }
    // After the root component out already ends in "/", so "/" and "media" give "/media", not
    // "//media".
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view last_name(std::string_view p) {
  const auto c = components(p);
  if (c.empty() || c.back() == "/") return {};
  return c.back();
}

}  // namespace quillmar::path
