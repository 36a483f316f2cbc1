// The `range` request header of a file answer (RFC 7233), one range at most.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmar::http {

struct RangeAnswer {
  enum class Outcome {
    Single,         // one satisfiable range: [start, start + length)
    Unparseable,    // not a byte-range set
    Several,        // more than one range
    Unsatisfiable,  // one range outside the file
  };
  Outcome outcome = Outcome::Unparseable;
  uint64_t start = 0;
  uint64_t length = 0;
};

// Reads `header` ("bytes=0-499", "bytes=500-", "bytes=-500"; the unit in any
// letter case, blanks around the list's commas) against a file of `size`
// bytes. A range whose first byte lies at or past the end, or a suffix of
// zero bytes, can't be satisfied; a last byte past the end is the end; a
// suffix longer than the file is the whole file (on an empty file, nothing).
RangeAnswer resolve_range(std::string_view header, uint64_t size);

}  // namespace quillmar::http
