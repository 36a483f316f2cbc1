/*
 * Asks getenv on each call; get copies the text before checking it, get_non_empty and is_off build
 * on get, and present looks only at whether the pointer is null.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

namespace quillmar::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string> get_non_empty(const char* name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

bool is_off(const char* name) {
  auto v = get(name);
  return v && *v == "off";
}

}  // namespace quillmar::env
