/*
 * Turns environment text into settings in three separate passes: plain values, which fall back to
 * defaults and have no error path, then the HTTP limits and the library list, which stop at the
 * first bad item and return no partial result. The limits share the comma splitter with the web
 * origins; the library list has loops of its own, as it splits at ";" and then at "|".
 */
#include "main/config.h"

#include <chrono>
#include <variant>

#include "core/env.h"
#include "core/number.h"
#include "core/text.h"

namespace quillmar::config {

// Text without a comma is one piece, so an empty value gives one empty string with `keep_empty`
// and nothing without it; "a, ,b" gives three pieces or two.
std::vector<std::string> split_list(std::string_view value, bool keep_empty) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    auto piece =
        text::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Config read_config() {
  Config c;
  c.bind = env::get("QUILLMAR_BIND").value_or(std::string(DEFAULT_BIND));
  c.data_dir = env::get("QUILLMAR_DATA_DIR").value_or(std::string(DEFAULT_DATA_DIR));
  c.web_origins = split_list(env::get("QUILLMAR_WEB_ORIGINS").value_or(std::string(DEFAULT_WEB_ORIGINS)), true);
  c.tessary_url = env::get_non_empty("QUILLMAR_TESSARY_URL").value_or(std::string(DEFAULT_TESSARY_URL));
  // This and the next fallback build on the account URL settled just above, so it has to be
  // assigned first.
  c.tessary_public_url = env::get_non_empty("QUILLMAR_TESSARY_PUBLIC_URL").value_or(c.tessary_url);
  c.web_url = env::get_non_empty("QUILLMAR_WEB_URL").value_or(derive_web_url(c.tessary_url));
  return c;
}

namespace {

constexpr const char* LIMITS_VARIABLE = "QUILLMAR_TEST_HTTP_LIMITS";

using SecondsField = std::chrono::seconds http::FrontOptions::*;
using CountField = size_t http::FrontOptions::*;

// The variant's alternative tells the parser whether a number becomes seconds or a plain count.
struct FrontLimit {
  std::string_view name;
  std::variant<SecondsField, CountField> field;
};

constexpr FrontLimit FRONT_LIMITS[] = {
    {"first_header_timeout", &http::FrontOptions::first_header_timeout},
    {"keep_alive_timeout", &http::FrontOptions::keep_alive_timeout},
    {"idle_timeout", &http::FrontOptions::idle_timeout},
    {"progress_timeout", &http::FrontOptions::progress_timeout},
    {"progress_bytes", &http::FrontOptions::progress_bytes},
    {"streams_per_person", &http::FrontOptions::streams_per_person},
    {"connections_per_address", &http::FrontOptions::connections_per_address},
    {"handlers_per_connection", &http::FrontOptions::handlers_per_connection},
};

}  // namespace

Result<http::FrontOptions> parse_front_limits(std::string_view text) {
  http::FrontOptions options;
  for (const std::string& pair : split_list(text, false)) {
    const auto equals = pair.find('=');
    // Without "=", `equals` is npos and the whole piece is the name; a known name then fails below
    // for want of a value.
    const std::string name(text::trim(std::string_view(pair).substr(0, equals)));
    const FrontLimit* limit = nullptr;
    for (const auto& l : FRONT_LIMITS) {
      if (l.name == name) limit = &l;
    }
    if (limit == nullptr) return Error(std::string(LIMITS_VARIABLE) + ": unknown limit " + name);
    std::optional<uint64_t> value;
    if (equals != std::string::npos)
      value = number::parse_digits(text::trim(std::string_view(pair).substr(equals + 1)));
    // 2^32 itself is accepted; a larger number gets the same message as zero.
    if (!value || *value == 0 || *value > (uint64_t{1} << 32)) {
      return Error(std::string(LIMITS_VARIABLE) + ": " + name + " needs a whole number above 0");
    }
    if (const auto* seconds = std::get_if<SecondsField>(&limit->field)) {
      // This is `.*` applied to `*seconds`, the member pointer held in the variant. A limit named
      // twice keeps its last value.
      options.** seconds = std::chrono::seconds(*value);
    } else {
      options.*std::get<CountField>(limit->field) = static_cast<size_t>(*value);
    }
  }
  return options;
}

Result<http::FrontOptions> read_front_options() { return parse_front_limits(env::get(LIMITS_VARIABLE).value_or("")); }

Error library_entry_error(std::string_view entry) {
  return Error("can't read library " + std::string(entry) + "; use Name|movies|/path or Name|shows|/path");
}

Result<std::vector<LibraryEntry>> parse_library_list(std::string_view value) {
  std::vector<LibraryEntry> entries;
  size_t start = 0;
  // The last entry moves `start` past size(), which ends the loop; "<=" lets an empty value
  // through as one blank entry, which is skipped.
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    std::string_view entry =
        value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
    if (text::is_blank(entry)) continue;
    std::vector<std::string_view> parts;
    size_t p = 0;
    while (true) {
      size_t bar = entry.find('|', p);
      parts.push_back(text::trim(entry.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p)));
      if (bar == std::string_view::npos) break;
      p = bar + 1;
    }
    // Neither a name nor a path can hold "|": "Films|movies|/a|b" splits into four parts and is
    // refused. The kind is compared with case, so "Movies" fails too.
    if (parts.size() != 3 || (parts[1] != "movies" && parts[1] != "shows")) return library_entry_error(entry);
    entries.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
  }
  return entries;
}

std::string derive_web_url(std::string_view tessary_url) {
  while (!tessary_url.empty() && tessary_url.back() == '/') tessary_url.remove_suffix(1);
  if (tessary_url.substr(0, TESSARY_URL_PREFIX.size()) == TESSARY_URL_PREFIX) {
    return "https://" + std::string(tessary_url.substr(TESSARY_URL_PREFIX.size()));
  }
  return std::string(FALLBACK_WEB_URL);
}

// Searching from the end skips the colons of an IPv6 host: "[::]:32600" gives "32600". The view
// points into `bind` and must not outlive its text.
std::string_view port_text(std::string_view bind) {
  auto colon = bind.rfind(':');
  return colon == std::string_view::npos ? bind : bind.substr(colon + 1);
}

std::string local_url(std::string_view bind) { return "http://localhost:" + std::string(port_text(bind)); }

}  // namespace quillmar::config
