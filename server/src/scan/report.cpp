/*
 * Writes a scan report as JSON and as a debug line, and collects the example paths both show. The
 * two forms are built by hand, field by field in the same order, so a field added to the struct
 * appears in neither until both functions name it.
 */
#include "scan/report.h"

#include "core/json_write.h"
#include "core/text.h"

namespace quillmar::scan {

namespace {

void json_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    // Examples are valid UTF-8 by construction.
    json::append_string(out, list[i]);
  }
  out += ']';
}

void debug_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quoted(list[i]);
  }
  out += ']';
}

}  // namespace

void push_example(std::vector<std::string>& examples, std::string_view path) {
  // Later paths are dropped without notice, so 40 skipped files leave the counter at 40 with five
  // examples. The conversion here is what json_list relies on for valid UTF-8.
  if (examples.size() < EXAMPLES_KEPT) examples.push_back(text::to_utf8_lossy(path));
}

// The job compares reports by the "skipped" and "unreadable" keys, so their spelling must stay.
std::string report_json(const ScanReport& r) {
  std::string out = "{\"updated\":" + std::to_string(r.updated) + ",\"unchanged\":" + std::to_string(r.unchanged) +
                    ",\"removed\":" + std::to_string(r.removed) + ",\"skipped\":" + std::to_string(r.skipped) +
                    ",\"unreadable\":" + std::to_string(r.unreadable) + ",\"skipped_examples\":";
  json_list(out, r.skipped_examples);
  out += ",\"unreadable_examples\":";
  json_list(out, r.unreadable_examples);
  out += '}';
  return out;
}

std::string report_debug(const ScanReport& r) {
  std::string out = "ScanReport { updated: " + std::to_string(r.updated) +
                    ", unchanged: " + std::to_string(r.unchanged) + ", removed: " + std::to_string(r.removed) +
                    ", skipped: " + std::to_string(r.skipped) + ", unreadable: " + std::to_string(r.unreadable) +
                    ", skipped_examples: ";
  debug_list(out, r.skipped_examples);
  out += ", unreadable_examples: ";
  debug_list(out, r.unreadable_examples);
  out += " }";
  return out;
}

}  // namespace quillmar::scan
