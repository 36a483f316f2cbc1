// libFuzzer target for query strings: form decoding, reading a query into a
// record, the request target's split and the traced form of a query, which
// must never show a ticket's value nor hold a control character.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/form.h"
#include "api/query.h"
#include "api/trace.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "http/message.h"

using namespace quillmar;
using fuzz::check;

namespace {

struct Params {
  std::string name;
  std::optional<int64_t> limit;
  std::optional<uint16_t> port;
  bool flag = false;
  std::optional<std::string> ticket;
  int8_t tiny = 3;
};
inline auto json_record(json::Tag<Params>) {
  return json::record<Params>("Params", json::field("name", &Params::name), json::field("limit", &Params::limit),
                              json::field("port", &Params::port), json::defaulted("flag", &Params::flag),
                              json::field("ticket", &Params::ticket), json::defaulted("tiny", &Params::tiny, 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const auto& [name, value] : api::parse_form(input)) {
    check(text::is_valid_utf8(name) && text::is_valid_utf8(value), "form pairs are UTF-8");
  }
  if (input.find('%') == std::string_view::npos) {
    check(api::percent_decode(input, false) == input, "text without escapes decodes to itself");
  }
  check(api::percent_decode(input, true).size() <= input.size(), "decoding never lengthens");

  if (auto params = api::read_query<Params>(input); !params) {
    check(!params.error().to_string().empty(), "a refused query says why");
  }

  http::Request request;
  request.set_target(std::string(input));
  const std::string joined = request.path + (request.query ? "?" + *request.query : "");
  check(joined == input, "path and query make up the target");
  check(request.path.find('?') == std::string::npos, "the path holds no question mark");

  const std::string traced = api::traced_uri(request.path, request.query);
  for (unsigned char c : traced) check(c >= 0x20 && c != 0x7f, "a traced target holds no control character");
  const size_t q = traced.find('?');
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(traced).substr(q + 1);
    // Split as the query reader splits, so that a ticket's value is all that
    // a route would read as one.
    for (;;) {
      const size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      const size_t eq = piece.find('=');
      if (eq != std::string_view::npos && api::percent_decode(piece.substr(0, eq), true) == "ticket") {
        check(eq + 1 == piece.size(), "a traced ticket has no value");
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return 0;
}
