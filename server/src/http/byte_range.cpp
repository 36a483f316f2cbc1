/*
 * Turns a range header into a start and length, or into the reason there is none. resolve_range
 * checks the unit, splits the list at commas and has read_spec parse each element; a list with
 * exactly one range is then fitted to the file size. One malformed element makes the whole header
 * Unparseable, even beside valid ones.
 */
#include "http/byte_range.h"

#include <optional>
#include <vector>

#include "core/number.h"
#include "core/text.h"

namespace quillmar::http {

namespace {

// One element of a byte-range set: "first-[last]" or "-suffix".
struct Spec {
  std::optional<uint64_t> first;  // absent: a suffix
  std::optional<uint64_t> last;   // or the suffix length
};

std::optional<Spec> read_spec(std::string_view element) {
  const size_t dash = element.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = element.substr(0, dash);
  std::string_view after = element.substr(dash + 1);
  Spec spec;
  if (before.empty()) {
    spec.last = number::parse_digits(after);
    if (!spec.last) return std::nullopt;
    return spec;
  }
  spec.first = number::parse_digits(before);
  if (!spec.first) return std::nullopt;
  if (!after.empty()) {
    spec.last = number::parse_digits(after);
    // A reversed range such as "9-5" is malformed, not unsatisfiable.
    if (!spec.last || *spec.last < *spec.first) return std::nullopt;
  }
  return spec;
}

}  // namespace

RangeAnswer resolve_range(std::string_view header, uint64_t size) {
  RangeAnswer answer;
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos || !text::ascii_iequals(header.substr(0, eq), "bytes")) return answer;

  // A list in the RFC 7230 sense: empty elements between commas are allowed.
  std::vector<Spec> specs;
  std::string_view rest = header.substr(eq + 1);
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view element = text::trim_blanks(rest.substr(0, comma));
    if (!element.empty()) {
      auto spec = read_spec(element);
      if (!spec) return answer;
      specs.push_back(*spec);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.empty()) return answer;
  if (specs.size() > 1) {
    answer.outcome = RangeAnswer::Outcome::Several;
    return answer;
  }

  const Spec& spec = specs.front();
  answer.outcome = RangeAnswer::Outcome::Unsatisfiable;
  if (!spec.first) {
    const uint64_t suffix = *spec.last;
    if (suffix == 0) return answer;
    answer.outcome = RangeAnswer::Outcome::Single;
    // Of 1000 bytes, "-200" gives start 800 and length 200; "-5000" is cut to start 0 and length
    // 1000.
    answer.length = suffix < size ? suffix : size;
    answer.start = size - answer.length;
    return answer;
  }
  // This also turns away every first byte when size is 0, so size - 1 below can't wrap.
  if (*spec.first >= size) return answer;
  const uint64_t last = spec.last && *spec.last < size ? *spec.last : size - 1;
  answer.outcome = RangeAnswer::Outcome::Single;
  answer.start = *spec.first;
  // Both ends are inclusive: "500-" on 1000 bytes has last 999 and length 500.
  answer.length = last - *spec.first + 1;
  return answer;
}

}  // namespace quillmar::http
