// Configuration from the environment, read once at start-up.
//
// Every rule about what counts as set, what is trimmed and which default
// applies lives here; nothing is rejected but a malformed library list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/server.h"

namespace quillmar::config {

inline constexpr std::string_view DEFAULT_BIND = "0.0.0.0:32600";
inline constexpr std::string_view DEFAULT_DATA_DIR = "data";
inline constexpr std::string_view DEFAULT_WEB_ORIGINS = "http://localhost:3000";
inline constexpr std::string_view DEFAULT_TESSARY_URL = "https://tessary.quillmar.example";
// The account service's own host label, dropped to reach the product web site.
inline constexpr std::string_view TESSARY_URL_PREFIX = "https://tessary.";
inline constexpr std::string_view FALLBACK_WEB_URL = "http://localhost:3000";

// One library named in QUILLMAR_LIBRARIES.
struct LibraryEntry {
  std::string name;
  std::string kind;  // "movies" or "shows"
  std::string path;

  bool operator==(const LibraryEntry&) const = default;
};

// The values read in the first configuration step of the start-up.
struct Config {
  std::string bind;
  std::string data_dir;
  std::vector<std::string> web_origins;
  std::string tessary_url;
  std::string tessary_public_url;
  std::string web_url;
};

// Reads QUILLMAR_BIND, QUILLMAR_DATA_DIR, QUILLMAR_WEB_ORIGINS,
// QUILLMAR_TESSARY_URL, QUILLMAR_TESSARY_PUBLIC_URL and QUILLMAR_WEB_URL, in this order.
Config read_config();

// "can't read library {entry}; use Name|movies|/path or Name|shows|/path"
Error library_entry_error(std::string_view entry);

// The entries of a QUILLMAR_LIBRARIES value, or the error for its first malformed entry.
Result<std::vector<LibraryEntry>> parse_library_list(std::string_view value);

// The product web site derived from the account-service URL.
std::string derive_web_url(std::string_view tessary_url);

// "http://localhost:{port}", the port being the text after the bind text's last ":".
std::string local_url(std::string_view bind);

// The text after the last ":" of the bind text, or the whole text without one.
std::string_view port_text(std::string_view bind);

// The HTTP front's limits: the defaults, with the "name=value" pairs of
// QUILLMAR_TEST_HTTP_LIMITS (comma-separated; a limit's name is its field's,
// time limits in whole seconds) over them, so that tests can make them
// small. Errors: "QUILLMAR_TEST_HTTP_LIMITS: unknown limit {name}" and
// "QUILLMAR_TEST_HTTP_LIMITS: {name} needs a whole number above 0".
Result<http::FrontOptions> read_front_options();
Result<http::FrontOptions> parse_front_limits(std::string_view text);

// Splits at every "," and trims each piece; `keep_empty` keeps empty pieces.
std::vector<std::string> split_list(std::string_view value, bool keep_empty);

}  // namespace quillmar::config
