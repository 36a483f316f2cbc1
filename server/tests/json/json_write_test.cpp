/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole
 * documents. The number and string helpers are called directly, while write takes a dynamic Value
 * and write_value a typed one, and both return a result holding either the text or an error. Two
 * described structs carry nested, optional and list members through write_value, and the reader
 * turns that text back into a struct for comparison. Expected texts are compared byte for byte, so
 * a change in spacing, member order or number form fails here.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/json_read.h"

namespace quillmar::json_test {

using namespace quillmar::json;

struct Space {
  uint64_t free_bytes = 0;
  std::optional<uint64_t> total_bytes;
};
// The field list, not the struct layout, is what the writer can see, so a member left out here
// would be missing from the JSON.
inline auto json_record(Tag<Space>) {
  return record<Space>("Space", field("free_bytes", &Space::free_bytes), field("total_bytes", &Space::total_bytes));
}

struct Library {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> year;
  double ratio = 0;
  bool scanning = false;
  std::vector<int64_t> ids;
  Space space;
  // Space has no comparison of its own, so its two members are compared here one by one. A member
  // added to either struct has to be added here too, or the round trip below stops checking it.
  bool operator==(const Library& o) const {
    return id == o.id && name == o.name && year == o.year && ratio == o.ratio && scanning == o.scanning &&
           ids == o.ids && space.free_bytes == o.space.free_bytes && space.total_bytes == o.space.total_bytes;
  }
};
inline auto json_record(Tag<Library>) {
  return record<Library>("Library", field("id", &Library::id), field("name", &Library::name),
                         field("year", &Library::year), field("ratio", &Library::ratio),
                         field("scanning", &Library::scanning), field("ids", &Library::ids),
                         field("space", &Library::space));
}

TEST(JsonWriteTest, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  // The rows sit on both sides of each change of form: 1e15 is still written out with ".0" while
  // 1e16 takes an exponent, and 1e-5 is fixed while 1e-7 isn't. Negative zero keeps its sign, and
  // NaN and the infinities become null because JSON has no number for them.
  const Case cases[] = {
      {754.0, "754.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.234e-5, "0.00001234"},
      {1e-7, "1e-7"},
      {1.234e-7, "1.234e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      // The longest forms, within DOUBLE_TEXT_MAX.
      {-1.2345678901234568e-5, "-0.000012345678901234568"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.v), c.text) << c.text;
    // Both of the longest rows are 24 characters, so DOUBLE_TEXT_MAX can't drop below that.
    EXPECT_LE(std::string_view(c.text).size(), DOUBLE_TEXT_MAX) << c.text;
  }
}

// Between 10^-4 and a million the form is the shortest fixed decimal that
// reads back as the value, as std::to_chars gives it, with ".0" after a whole
// number: checked over values of up to six decimals, as durations mostly are,
// values of every precision, and the ends of the span.
TEST(JsonWriteTest, DoublesBetweenTenToTheMinusFourAndAMillion) {
  // Takes the value without its sign, which the loop below puts in front. With no precision given,
  // to_chars picks the fewest digits that read back exactly.
  auto expected = [](double v) {
    char buf[64];
    std::string text(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    return text.find('.') == std::string::npos ? text + ".0" : text;
  };
  std::vector<double> values = {
      1e-4,    0.00010000000000000002, 0.0001234, 999999.999999, 999999.9999999999, std::nextafter(1e6, 0.0), 0.5,
      1436.96, 5412.833333333333,      3600.0};
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t scale = static_cast<uint64_t>(std::pow(10, random() % 7));  // up to six decimals
    // With scale 100, a remainder of 143696 gives 1436.96: below a million, with at most two
    // decimals.
    values.push_back(static_cast<double>(random() % (1000000 * scale)) / static_cast<double>(scale));
    values.push_back(std::uniform_real_distribution<double>(1e-4, 1e6)(random));
  }
  for (double v : values) {
    // The quotients can fall below the span, as 50 / 1000000 = 0.00005 does, and zero comes up as
    // well; other forms may apply there.
    if (std::fabs(v) < 1e-4 || std::fabs(v) >= 1e6) continue;
    for (double signed_v : {v, -v}) {
      ASSERT_EQ(format_double(signed_v), (signed_v < 0 ? "-" : "") + expected(v)) << std::hexfloat << signed_v;
    }
  }
}

TEST(JsonWriteTest, CompactTextAndMemberOrder) {
  // An object keeps the order of insertion, so zeta stays ahead of alpha, while Sorted orders its
  // members by key even when nested in an object.
  Value record = Value::object();
  record["zeta"] = 1;
  // The two integer limits need separate signed and unsigned handling: passing either through the
  // other type would change it, and a double can't hold UINT64_MAX exactly.
  record["alpha"] = Value::array({INT64_MIN, UINT64_MAX, 2.0, nullptr, true});
  Sorted on_the_fly;
  on_the_fly["error"] = "x";
  on_the_fly["code"] = "y";
  record["nested"] = on_the_fly;
  EXPECT_EQ(*write(record), R"({"zeta":1,"alpha":[-9223372036854775808,18446744073709551615,2.0,null,true],)"
                            R"("nested":{"code":"y","error":"x"}})");
  EXPECT_EQ(*write(on_the_fly), R"({"code":"y","error":"x"})");
  EXPECT_EQ(*write(Value(std::nan(""))), "null");
  EXPECT_EQ(*write(Value::object()), "{}");
  EXPECT_EQ(*write(Value::array()), "[]");
}

TEST(JsonWriteTest, StringEscapes) {
  Value v = std::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*write(v), "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xc3\xa9\xf0\x9f\x98\x80\"");
}

// write_string writes what append_string appends, within string_room of the
// text however much it escapes, and writes nothing that counts for text that
// isn't UTF-8, as append_string leaves its string unchanged.
TEST(JsonWriteTest, StringWrittenInRoomMadeBeforehand) {
  const std::string cases[] = {
      "",
      "plain text",
      "q\"b\\s/\n\r\t\b\f\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80",
      std::string(100, '\x01'),  // the longest escape for every byte
      std::string("a\0b", 3),
      "a\xff",
      "ok\xed\xa0\x80",
  };
  for (const std::string& s : cases) {
    // The leading "x" shows that appending keeps what was there and that a failure adds nothing;
    // substr(1) takes it off before the comparison.
    std::string appended = "x";
    const bool valid = append_string(appended, s);
    const size_t room = string_room(s.size());
    // One byte more than the promised room is filled with '#', so a write that runs one past the
    // room shows up in the last check.
    std::string buffer(room + 1, '#');
    char* end = write_string(buffer.data(), s);
    if (!valid) {
      EXPECT_EQ(end, nullptr) << s;
      EXPECT_EQ(appended, "x") << s;
      continue;
    }
    ASSERT_NE(end, nullptr) << s;
    EXPECT_EQ(std::string(buffer.data(), end), appended.substr(1)) << s;
    EXPECT_EQ(buffer.back(), '#') << s;
  }
}

TEST(JsonWriteTest, InvalidUtf8IsAnError) {
  struct Case {
    std::string s;
    const char* error;
  };
  // The index is that of the first byte of the bad sequence, even when a later byte is what makes
  // it invalid: in the surrogate row it is 2, for 0xED.
  const Case cases[] = {
      {"a\xff", "invalid UTF-8 byte at index 1: 0xFF"},
      {"\xc3", "invalid UTF-8 byte at index 0: 0xC3"},
      {"ok\xed\xa0\x80", "invalid UTF-8 byte at index 2: 0xED"},    // a surrogate
      {"\xc0\xaf", "invalid UTF-8 byte at index 0: 0xC0"},          // overlong
      {"\xf4\x90\x80\x80", "invalid UTF-8 byte at index 0: 0xF4"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    // The index counts from the start of the string at fault, not of the document, so "fine" ahead
    // of it doesn't shift it.
    Value in_array = Value::array({"fine", c.s});
    auto r = write(in_array);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    Value as_key = Value::object();
    as_key[c.s] = 1;
    EXPECT_FALSE(write(as_key).ok());
  }
}

TEST(JsonWriteTest, DescribedRecordsInDeclarationOrder) {
  Library lib{7, "Films", std::nullopt, 0.5, true, {3, 1}, {10, std::nullopt}};
  auto text = write_value(lib);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":7,"name":"Films","year":null,"ratio":0.5,"scanning":true,"ids":[3,1],)"
                   R"("space":{"free_bytes":10,"total_bytes":null}})");
  // An absent optional is written as null, not left out, and must read back as absent for the two
  // structs to be equal.
  auto back = read<Library>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, lib);

  std::vector<std::optional<int>> list = {1, std::nullopt};
  EXPECT_EQ(*write_value(list), "[1,null]");
}

}  // namespace quillmar::json_test
