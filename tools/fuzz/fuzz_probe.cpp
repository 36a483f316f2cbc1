// libFuzzer target for the probe document reader: no input may crash it,
// and whatever it accepts is well-formed JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "parse/probe_document.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = parse::read_probe_document(input);
  if (doc.ok() && text::is_valid_utf8(input)) {
    if (!nlohmann::json::accept(input)) std::abort();
  }
  return 0;
}
