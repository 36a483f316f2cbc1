// What one walk of a library did, counted.
//
// Plain value; written as JSON (stored with the library's last scan and
// answered by the scan route) and in a debug form (the "scan finished" log
// line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::scan {

// Example lists keep the first five paths; the counters go on.
inline constexpr size_t EXAMPLES_KEPT = 5;

struct ScanReport {
  uint64_t updated = 0;     // rows inserted or rewritten
  uint64_t unchanged = 0;   // files whose path and size were stored already
  uint64_t removed = 0;     // rows of files that are gone
  uint64_t skipped = 0;     // paths that aren't UTF-8, episodes without a mark
  uint64_t unreadable = 0;  // folders, entries and links the walk couldn't read
  std::vector<std::string> skipped_examples;
  std::vector<std::string> unreadable_examples;
};

// Appends the path (invalid UTF-8 shown as U+FFFD) while fewer than
// EXAMPLES_KEPT are listed.
void push_example(std::vector<std::string>& examples, std::string_view path);

// {"updated":2,"unchanged":40,"removed":1,"skipped":0,"unreadable":0,"skipped_examples":[],"unreadable_examples":[]}
std::string report_json(const ScanReport& report);

// ScanReport { updated: 2, unchanged: 40, removed: 1, skipped: 0, unreadable: 0, skipped_examples: [],
// unreadable_examples: [] }
std::string report_debug(const ScanReport& report);

}  // namespace quillmar::scan
