/*
 * Reads JSON text into records, lists, scalars and generic values and compares both the results
 * and the exact error texts, down to line and column. Each record type has a json_record function
 * that describes its members, and read<T> works from that description. Most tables go through
 * outcome, which folds success and failure into one string; tests that need the value or the error
 * category call read themselves. Lines count from 1, and a column is the number of bytes taken on
 * that line, so a fault found before the first byte is at column 0.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_value.h"

namespace quillmar::json_test {

using namespace quillmar::json;

// The record most cases use: two required strings, so either one can be missing, repeated or of
// the wrong type.
struct PublicKey {
  std::string kid;
  std::string key;
  // Lets whole records and vectors of them be compared in one EXPECT_EQ.
  bool operator==(const PublicKey&) const = default;
};
// The order of the fields matters twice: it is the order of the elements in the array form, and it
// decides which missing member is reported first, so "{}" names kid and not key.
inline auto json_record(Tag<PublicKey>) {
  return record<PublicKey>("PublicKey", field("kid", &PublicKey::kid), field("key", &PublicKey::key));
}

struct Owner {
  std::string id;
  std::string username;
  std::string email;
};
inline auto json_record(Tag<Owner>) {
  return record<Owner>("Owner", field("id", &Owner::id), field("username", &Owner::username),
                       field("email", &Owner::email));
}

// Nests a record and a list of records, to show that faults inside them keep their own position
// and name the inner type.
struct Claimed {
  std::string server_id;
  std::string server_secret;
  Owner owner;
  std::vector<PublicKey> keys;
};
inline auto json_record(Tag<Claimed>) {
  return record<Claimed>("Claimed", field("server_id", &Claimed::server_id),
                         field("server_secret", &Claimed::server_secret), field("owner", &Claimed::owner),
                         field("keys", &Claimed::keys));
}

struct Heartbeat {
  std::optional<std::string> latest_version;
};
inline auto json_record(Tag<Heartbeat>) {
  // objects_only turns off the array form: a list is then a type fault at its opening bracket, not
  // a record given by position.
  return record<Heartbeat>("Heartbeat", field("latest_version", &Heartbeat::latest_version)).objects_only();
}

// Mixes the ways a member may be left out: the optionals become empty, the defaulted ones take
// their default, and kind and library_ids are required.
struct Invite {
  std::string kind;
  std::optional<std::string> target;
  std::string role;
  std::optional<int64_t> max_uses;
  std::vector<int64_t> library_ids;
  bool require_approval = false;
};
inline auto json_record(Tag<Invite>) {
  // The default covers an absent member only. A role of null is still a type fault, while null for
  // target or max_uses means no value.
  return record<Invite>("Invite", field("kind", &Invite::kind), field("target", &Invite::target),
                        defaulted("role", &Invite::role, "viewer"), field("max_uses", &Invite::max_uses),
                        field("library_ids", &Invite::library_ids),
                        defaulted("require_approval", &Invite::require_approval));
}

// The whole error text, or "ok".
template <typename T>
std::string outcome(std::string_view text) {
  // The value itself is dropped, so "ok" proves that the text was accepted, not what was read from
  // it.
  auto r = read<T>(text);
  return r.ok() ? "ok" : r.error().message();
}

TEST(JsonReadTest, PublicKeyCases) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Where a fault is placed depends on what was already taken. A wrong scalar is reported after it
  // was read: the 5 in {"kid": 5} is byte 9. A wrong list or map is reported before its bracket,
  // so {"kid":["a"] gives column 7. A repeated member is found at its name, column 16 in
  // {"kid":"a","kid":5}, so the type of its second value no longer matters.
  const Case cases[] = {
      {R"({"kid":"k1","key":"AAAA"})", "ok"},
      {R"(["k1","AAAA"])", "ok"},
      {" \n\t{\"kid\":\"k1\",\"key\":\"AAAA\"}\r\n ", "ok"},
      {R"({"kid":"a","key":"b","extra":{"deep":[1,-2.5e3,{"x":null}],"t":true}})", "ok"},
      {R"(["k1"])", "invalid length 1, expected struct PublicKey with 2 elements at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct PublicKey with 2 elements at line 1 column 2"},
      {R"(["a","b","c"])", "invalid length 3, expected struct PublicKey with 2 elements at line 1 column 13"},
      {R"({"key":"AAAA"})", "missing field `kid` at line 1 column 14"},
      {R"({})", "missing field `kid` at line 1 column 2"},
      {R"({"kid": 5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"kid":null,"key":"b"})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"kid":["a"],"key":"b"})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"kid":{},"key":"b"})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"kid":true,"key":"b"})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"kid":1.5,"key":"b"})", "invalid type: floating point `1.5`, expected a string at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct PublicKey at line 1 column 3"},
      {R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct PublicKey at line 1 column 6"},
      {R"(7)", "invalid type: integer `7`, expected struct PublicKey at line 1 column 1"},
      {R"({"kid":"a","kid":"b","key":"c"})", "duplicate field `kid` at line 1 column 16"},
      {R"({"kid":"a","kid":5})", "duplicate field `kid` at line 1 column 16"},
      {R"({"kid":"a","key":"b"} x)", "trailing characters at line 1 column 23"},
      {R"({"kid":"a","key":"b"}{})", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"kid":x})", "expected value at line 1 column 8"},
      {R"({"kid":"a",)", "EOF while parsing a value at line 1 column 11"},
      {R"({"kid":"a")", "EOF while parsing an object at line 1 column 10"},
      {R"({"kid":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"kid":"a" "key":"b"})", "expected `,` or `}` at line 1 column 12"},
      {R"({"kid":"a",})", "trailing comma at line 1 column 12"},
      {R"({"kid" "a"})", "expected `:` at line 1 column 8"},
      {R"({kid:"a"})", "key must be a string at line 1 column 2"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"({"kid":"a\qb"})", "invalid escape at line 1 column 11"},
      {R"({"kid":"\ud800","key":"b"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"kid":"\udc00","key":"b"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"kid":"\u12"})", "invalid escape at line 1 column 13"},
      {R"({"kid":"\u12)", "EOF while parsing a string at line 1 column 12"},
      {"{\"kid\":\"\xff\",\"key\":\"b\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"kid\":\"a\x01\",\"key\":\"b\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\n  \"kid\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 10"},
      {"{\n  \"key\": \"b\"\n}", "missing field `kid` at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<PublicKey>(c.text), c.expected) << c.text;
}

// Elements past a record's members are valid JSON that doesn't fit it: a
// data error like too few, never a syntax error, wherever the record sits.
TEST(JsonReadTest, ArrayFormsWithElementsToSpare) {
  struct Case {
    std::string text;
    // Hides the type being read behind one signature, so a single table can hold cases for
    // different records and for a list.
    std::function<std::string(std::string_view, ReadError&)> read_as;
    std::string expected;
    // Most rows are data faults; a row names its category only when it is something else.
    ReadError::Category category = ReadError::Category::Data;
  };
  // A type can't be passed as a plain argument, so it comes wrapped in a type_identity object, and
  // decltype takes it out again as T.
  auto as = [](auto tag) {
    using T = typename decltype(tag)::type;
    // Takes the text from the ReadError and not from the result, so these cases also check what
    // read writes through its second argument.
    return [](std::string_view text, ReadError& error) {
      auto r = read<T>(text, &error);
      return r.ok() ? std::string("ok") : error.to_string();
    };
  };
  const auto key = as(std::type_identity<PublicKey>{});
  const auto invite = as(std::type_identity<Invite>{});
  const auto claimed = as(std::type_identity<Claimed>{});
  const auto keys = as(std::type_identity<std::vector<PublicKey>>{});
  // The length counts every element, the spare ones included, and the position is the closing
  // bracket of the list at fault. In {"owner":["a","u","e","x"]} that is the inner bracket at
  // column 26, not the brace at 27.
  const Case cases[] = {
      {R"(["a","b",null])", key, "invalid length 3, expected struct PublicKey with 2 elements at line 1 column 14"},
      {R"(["a","b",{"x":[1,2]},[],false])", key,
       "invalid length 5, expected struct PublicKey with 2 elements at line 1 column 30"},
      {R"(["email",null,"manager",3,[4],true,1])", invite,
       "invalid length 7, expected struct Invite with 6 elements at line 1 column 37"},
      {R"({"owner":["a","u","e","x"]})", claimed,
       "invalid length 4, expected struct Owner with 3 elements at line 1 column 26"},
      {R"([["a","1"],["b","2","3"]])", keys,
       "invalid length 3, expected struct PublicKey with 2 elements at line 1 column 24"},
      // What follows the members must still be JSON.
      {R"(["a","b",x])", key, "expected value at line 1 column 10", ReadError::Category::Syntax},
      {R"(["a","b",1,])", key, "trailing comma at line 1 column 12", ReadError::Category::Syntax},
      {R"(["a","b",1)", key, "EOF while parsing a list at line 1 column 10", ReadError::Category::Eof},
      {R"(["a","b"] 1)", key, "trailing characters at line 1 column 11", ReadError::Category::Syntax},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a category left by the row before can't make this one pass.
    ReadError error;
    EXPECT_EQ(c.read_as(c.text, error), c.expected) << c.text;
    EXPECT_EQ(error.category, c.category) << c.text;
  }
}

TEST(JsonReadTest, ValuesAndForms) {
  auto k = read<PublicKey>(R"({"zz":1,"key":"AAAA","kid":"k\u00e9\ud83d\ude00\n"})");
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(k->kid, "k\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(k->key, "AAAA");
  auto a = read<PublicKey>(R"(["k1","AAAA"])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (PublicKey{"k1", "AAAA"}));

  // Each element chooses its form for itself, so objects and arrays may be mixed in one list.
  auto list = read<std::vector<PublicKey>>(R"([{"kid":"a","key":"1"},["b","2"]])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<PublicKey>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read<std::vector<PublicKey>>("[]")->size(), 0u);
  EXPECT_EQ(outcome<std::vector<PublicKey>>("["), "EOF while parsing a list at line 1 column 1");
  // The type is judged by the opening brace before it is taken, hence column 0.
  EXPECT_EQ(outcome<std::vector<PublicKey>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  // A missing member is known once its own object closes: the inner brace is byte 12, the list's
  // bracket byte 13.
  EXPECT_EQ(outcome<std::vector<PublicKey>>(R"([{"kid":"a"}])"), "missing field `key` at line 1 column 12");
}

TEST(JsonReadTest, NestedRecords) {
  // An empty list has to be written out for keys; the text without it further down is refused.
  const std::string ok =
      R"({"server_id":"s","server_secret":"x","owner":{"id":"a","username":"u","email":"e"},"keys":[],"more":[1]})";
  auto c = read<Claimed>(ok);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->owner.username, "u");
  EXPECT_TRUE(c->keys.empty());

  const std::string no_keys = R"({"server_id":"s","server_secret":"x","owner":["a","u","e"]})";
  // The owner in array form is accepted here, so the fault left is the absent keys, found at the
  // last brace, byte 59.
  EXPECT_EQ(outcome<Claimed>(no_keys), "missing field `keys` at line 1 column 59");
  EXPECT_EQ(outcome<Claimed>(R"({"server_id":"a","server_id":"b"})"),
            "duplicate field `server_id` at line 1 column 28");
  // The other members are missing too, but the first data fault is the one that is kept.
  EXPECT_EQ(outcome<Claimed>(R"({"owner":["a"]})"),
            "invalid length 1, expected struct Owner with 3 elements at line 1 column 14");
  EXPECT_EQ(outcome<Claimed>(R"({"keys":[{"kid":1}]})"),
            "invalid type: integer `1`, expected a string at line 1 column 17");
}

TEST(JsonReadTest, OptionalsDefaultsAndObjectOnlyRecords) {
  auto h = read<Heartbeat>("{}");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->latest_version);
  // A null and an absent member give the same empty optional, so a caller can't tell them apart.
  EXPECT_FALSE(read<Heartbeat>(R"({"latest_version":null})")->latest_version);
  EXPECT_EQ(*read<Heartbeat>(R"({"latest_version":"1.2.0"})")->latest_version, "1.2.0");
  EXPECT_EQ(outcome<Heartbeat>(R"({"latest_version":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 19");
  EXPECT_EQ(outcome<Heartbeat>(R"(["1.2.0"])"), "invalid type: sequence, expected struct Heartbeat at line 1 column 0");

  // Leaves out every member that may be left out, so the checks below see the defaults and the
  // empty optionals.
  auto i = read<Invite>(R"({"kind":"link","library_ids":[1,2]})");
  ASSERT_TRUE(i.ok()) << i.error().message();
  EXPECT_EQ(i->role, "viewer");
  EXPECT_FALSE(i->target);
  EXPECT_FALSE(i->max_uses);
  EXPECT_FALSE(i->require_approval);
  EXPECT_EQ(i->library_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(outcome<Invite>(R"({"kind":"link","library_ids":[1],"role":null})"),
            "invalid type: null, expected a string at line 1 column 44");
  EXPECT_EQ(outcome<Invite>(R"({"kind":"link"})"), "missing field `library_ids` at line 1 column 15");

  // In the array form the place decides the member, so an absent target has to be written as null
  // to keep the later elements in line.
  auto arr = read<Invite>(R"(["email",null,"manager",3,[4],true])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(arr->role, "manager");
  EXPECT_EQ(arr->max_uses, 3);
  EXPECT_TRUE(arr->require_approval);
  // Being optional doesn't help in a list that stops early: target may be missing from an object,
  // yet ending before it is a length fault.
  EXPECT_EQ(outcome<Invite>(R"(["link"])"),
            "invalid length 1, expected struct Invite with 6 elements at line 1 column 8");
}

TEST(JsonReadTest, Integers) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Just past the top, 9223372036854775808 still fits an unsigned 64-bit number, so it is an
  // integer with an invalid value. Just past the bottom nothing fits, so the number turns into
  // floating point and becomes a type fault. A fraction, an exponent or a minus zero also makes it
  // floating point, even when the value is whole, as with 1e3.
  const Case i64_cases[] = {
      {"9223372036854775807", "ok"},
      {"-9223372036854775808", "ok"},
      {" 42 ", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"1920.0", "invalid type: floating point `1920.0`, expected i64 at line 1 column 6"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"\"5\"", "invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
  };
  for (const auto& c : i64_cases) EXPECT_EQ(outcome<int64_t>(c.text), c.expected) << c.text;
  // The table shows only that the lowest number is accepted; this checks that its sign and last
  // digit survive.
  EXPECT_EQ(*read<int64_t>("-9223372036854775808"), INT64_MIN);

  EXPECT_EQ(*read<uint64_t>("18446744073709551615"), UINT64_MAX);
  // One past the largest unsigned value has no integer type left to hold it, so it is reported as
  // floating point.
  EXPECT_EQ(outcome<uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(outcome<uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  // Narrower types fail as a value fault at both ends, because the number itself still fits 64
  // bits and is only then found out of range.
  EXPECT_EQ(outcome<int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(outcome<int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(*read<int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(outcome<uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
}

TEST(JsonReadTest, OtherScalars) {
  // A double takes whole numbers as well; the reverse is refused, as the integer cases show.
  EXPECT_EQ(*read<double>("5"), 5.0);
  EXPECT_EQ(*read<double>("-2"), -2.0);
  EXPECT_EQ(*read<double>("12.5e-1"), 1.25);
  // Too small a number quietly becomes zero, while one too large for a double is an error.
  EXPECT_EQ(*read<double>("1e-400"), 0.0);
  EXPECT_EQ(outcome<double>("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(outcome<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
  EXPECT_EQ(*read<bool>("false"), false);
  // Text that ends inside a word is reported as ending too soon; a wrong letter is a fault at that
  // letter, here byte 4.
  EXPECT_EQ(outcome<bool>("tru"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(outcome<bool>("trux"), "expected ident at line 1 column 4");
  EXPECT_EQ(outcome<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(*read<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(*read<std::string>(R"("\/\b\f\r\t")"), "/\b\f\r\t");
}

TEST(JsonReadTest, GenericValues) {
  // The first b holds a list of each kind of value and is then replaced by 3, so nothing of that
  // list may be left in the dump.
  auto v = read<Value>(R"({"b":[true,null,"x",-2,1.5,18446744073709551615],"a":1,"b":3})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Document order, the repeated member keeping its last value in its first place.
  EXPECT_EQ(v->dump(), R"({"b":3,"a":1})");
  // The same list alone, to look at how its numbers are stored: -2 as an integer, 1.5 as floating
  // point, and the largest 64-bit value as unsigned, since a signed integer can't hold it.
  auto list = read<Value>(R"([true,null,"x",-2,1.5,18446744073709551615])");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE((*list)[3].is_number_integer());
  EXPECT_TRUE((*list)[4].is_number_float());
  EXPECT_TRUE((*list)[5].is_number_unsigned());
  EXPECT_EQ(outcome<Value>("[1,2"), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(outcome<Value>(R"({"a":1)"), "EOF while parsing an object at line 1 column 6");
}

TEST(JsonReadTest, NestingLimit) {
  // Builds as many opening brackets as closing ones, so the text is valid JSON and depth is the
  // only thing that can fail.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(outcome<Value>(nested(127)), "ok");
  // 127 levels are the most that pass. The fault comes at the bracket that opens level 128, and as
  // the text is nothing but brackets up to there, its column is 128 too.
  EXPECT_EQ(outcome<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped members count too: the record is the first level.
  std::string skipped = R"({"kid":"a","key":"b","x":)" + nested(126) + "}";
  // One level for the record and 126 for the skipped lists make 127, just within the limit.
  EXPECT_EQ(outcome<PublicKey>(skipped), "ok");
  std::string too_deep = R"({"kid":"a","key":"b","x":)" + nested(127) + "}";
  // The text before the lists is 25 bytes long, and the last of the 127 opening brackets is level
  // 128, so the column is 25 + 127 = 152.
  EXPECT_EQ(outcome<PublicKey>(too_deep), "recursion limit exceeded at line 1 column 152");
}

TEST(JsonReadTest, Categories) {
  struct Case {
    std::string text;
    ReadError::Category category;
  };
  // To tell these apart, reading has to go on after a data fault until the text ends. With
  // {"kid":1, the number has the wrong type, but the text then stops short, so the category is Eof
  // and not Data.
  const Case cases[] = {
      {"{\"kid\":", ReadError::Category::Eof},
      {"{\"kid\" 1}", ReadError::Category::Syntax},
      {"{\"kid\":\"a\",\"key\":\"b\"} x", ReadError::Category::Syntax},
      {"{}", ReadError::Category::Data},
      {"{\"kid\":1}", ReadError::Category::Data},
      {"{\"kid\":\"a\",\"kid\":\"a\"}", ReadError::Category::Data},
      {"[1,2]", ReadError::Category::Data},
      // A data fault met before the text stops being JSON gives way to the
      // syntax fault, wherever it is.
      {"{\"kid\":\"a\"} x", ReadError::Category::Syntax},
      {"{\"kid\":1,", ReadError::Category::Eof},
      {"[1,", ReadError::Category::Eof},
      {"[1,2,]", ReadError::Category::Syntax},
      {"{\"kid\":\"a\",\"kid\":\"a\",}", ReadError::Category::Syntax},
      {"{\"kid\":[1,{\"x\":tru}],\"key\":\"b\"}", ReadError::Category::Syntax},
  };
  for (const auto& c : cases) {
    ReadError e;
    auto r = read<PublicKey>(c.text, &e);
    // The lines below use the error, so a text that was wrongly accepted ends the test here.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(e.category, c.category) << c.text;
    // The struct and the returned result describe one fault, so a caller may use either text.
    EXPECT_EQ(e.to_string(), r.error().message());
  }
}

}  // namespace quillmar::json_test
