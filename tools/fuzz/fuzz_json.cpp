// libFuzzer target for the strict JSON reader: no input may crash it, what it
// accepts as a generic value is JSON, writes back and reads back the same,
// and typed records read without fault whatever the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_write.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace quillmar;
using fuzz::check;

namespace {

struct Inner {
  std::string kid;
  std::optional<uint8_t> small;
};
// Taking Tag<Inner> lets argument-dependent lookup find this overload, so it must stay in the same
// namespace as Inner.
inline auto json_record(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::field("kid", &Inner::kid), json::field("small", &Inner::small));
}

// Mixes integer widths and signs, lists, a nested record and a generic value, so that one input
// can reach many typed readers.
struct Outer {
  std::string name;
  bool flag = false;
  int32_t count = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<int64_t> ids;
  std::vector<Inner> inners;
  int16_t level = 7;
  json::Value extra;
};
inline auto json_record(json::Tag<Outer>) {
  // The default of level stands both here and in the struct's initializer; change the two
  // together.
  return json::record<Outer>("Outer", json::field("name", &Outer::name), json::defaulted("flag", &Outer::flag),
                             json::field("count", &Outer::count), json::defaulted("big", &Outer::big),
                             json::defaulted("ratio", &Outer::ratio), json::field("note", &Outer::note),
                             json::defaulted("ids", &Outer::ids), json::defaulted("inners", &Outer::inners),
                             json::defaulted("level", &Outer::level, 7), json::defaulted("extra", &Outer::extra));
}

struct ObjectsOnly {
  std::optional<std::string> latest;
};
inline auto json_record(json::Tag<ObjectsOnly>) {
  return json::record<ObjectsOnly>("ObjectsOnly", json::field("latest", &ObjectsOnly::latest)).objects_only();
}

}  // namespace

// Reads the input as a generic value first and checks the round trip, then runs the same bytes
// through typed readers, whose results are mostly dropped because only a crash matters there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  json::ReadError detail;
  auto value = json::read<json::Value>(input, &detail);
  if (value) {
    // This goes one way only: a text refused here may still be JSON to nlohmann, so the other
    // branch does not ask it.
    check(nlohmann::json::accept(input), "an accepted text is JSON");
    auto written = json::write(*value);
    check(written.ok(), "an accepted value writes");
    auto again = json::read<json::Value>(*written);
    check(again.ok(), "the written text reads");
    // Values are compared, not texts, since spacing in the input need not survive writing.
    check(*again == *value, "the written text reads as the same value");
  } else {
    check(!detail.message.empty(), "a refusal has a message");
    // Position 0 makes the message a prefix; to_string() may add more after it.
    check(detail.to_string().find(detail.message) == 0, "the error text starts with the message");
  }

  (void)json::read<Outer>(input);
  (void)json::read<std::vector<Outer>>(input);
  (void)json::read<ObjectsOnly>(input);
  (void)json::read<std::vector<std::string>>(input);
  if (auto strings = json::read<std::vector<std::string>>(input)) {
    for (const auto& s : *strings) check(text::is_valid_utf8(s), "a string read is UTF-8");
  }
  (void)json::read<int8_t>(input);
  (void)json::read<uint32_t>(input);
  (void)json::read<double>(input);
  (void)json::read<std::optional<bool>>(input);
  return 0;
}
