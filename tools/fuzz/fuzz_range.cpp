// libFuzzer target for the range header. The first eight bytes (little
// endian) are the file size, the rest is the header; every header is also
// tried against an empty file, a one-byte file and the largest size.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/byte_range.h"

using namespace quillmar;
using fuzz::check;

namespace {

void check_answer(std::string_view header, uint64_t size) {
  const auto answer = http::resolve_range(header, size);
  if (answer.outcome != http::RangeAnswer::Outcome::Single) return;
  check(answer.start <= size && answer.length <= size - answer.start, "a range lies within the file");
  check(answer.length > 0 || size == 0, "a range of a non-empty file holds a byte");
  // The same header in another letter case of the unit answers the same.
  std::string upper(header);
  for (size_t i = 0; i < upper.size() && upper[i] != '='; ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  }
  const auto again = http::resolve_range(upper, size);
  check(again.outcome == answer.outcome && again.start == answer.start && again.length == answer.length,
        "the unit's letter case does not matter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t file_size = 0;
  const size_t n = size < 8 ? size : 8;
  for (size_t i = 0; i < n; ++i) file_size |= static_cast<uint64_t>(data[i]) << (8 * i);
  const std::string_view header(reinterpret_cast<const char*>(data) + n, size - n);
  for (uint64_t s : {file_size, uint64_t{0}, uint64_t{1}, uint64_t{1000}, std::numeric_limits<uint64_t>::max()}) {
    check_answer(header, s);
  }
  return 0;
}
