// libFuzzer target for the file-name rules: no input may crash them, and
// their results keep the shapes callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "parse/episode.h"
#include "parse/title.h"

using namespace quillmar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_trimmed(std::string_view s) {
  if (s.empty()) return true;
  auto edge = [](char c) { return c == ' ' || c == '-'; };
  return !edge(s.front()) && !edge(s.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = parse::clean_title(input);
  check(text::is_valid_utf8(cleaned));
  check(is_trimmed(cleaned));
  check(parse::clean_title(cleaned) == cleaned);

  const auto title_year = parse::parse_title_year(input);
  check(text::is_valid_utf8(title_year.title));
  check(is_trimmed(title_year.title));
  if (title_year.year) check(*title_year.year >= 1900 && *title_year.year <= 2099);

  if (auto top = parse::top_folder(input)) check(text::is_valid_utf8(*top));

  // The input as a path below a library folder, and split at its first NUL
  // into a file path and a library path.
  const std::string file = "/lib/" + std::string(input);
  for (auto [path, library] :
       {std::pair<std::string_view, std::string_view>{file, "/lib"},
        std::pair<std::string_view, std::string_view>{
            input.substr(0, input.find('\0')),
            input.find('\0') == std::string_view::npos ? std::string_view() : input.substr(input.find('\0') + 1)}}) {
    if (auto e = parse::parse_episode(path, library)) {
      check(!e->show_title.empty());
      check(text::is_valid_utf8(e->show_title));
      check(e->season >= 0 && e->season <= 99);
      check(e->episode >= 0 && e->episode <= 999);
    }
  }

  parse::season_folder_pattern().matches(text::to_utf8_lossy(input));
  return 0;
}
