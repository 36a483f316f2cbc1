// Where in the file a stream request starts, for the session registry.
// The file answer reads the `range` header on its own; this only needs the
// first range's first byte. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::playback {

// The first byte of the first range of a `range` header text: the text after
// "bytes=" (exact case) up to the first "," or "-", trimmed, read as an
// unsigned 64-bit decimal with an optional "+". 0 for anything else: no
// header, another unit, a suffix range ("bytes=-500"), a bad number.
uint64_t parse_range(const std::optional<std::string>& header);

}  // namespace quillmar::playback
