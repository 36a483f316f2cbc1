// The strict JSON reader.
//
// Reads exactly one JSON value (white space around it allowed) straight into
// a typed value: strings, bools, integers (range-checked for their C++ type),
// doubles, std::optional, std::vector, generic `Value`s and described records
// (json_record.h). Unlike a DOM parse it sees every duplicate member, limits
// nesting to 127 levels and refuses a float where an integer is expected.
// Errors name what went wrong and where reading stopped, e.g. "missing field
// `kid` at line 1 column 14" or "invalid type: integer `5`, expected a string
// at line 1 column 9"; the first error ends the reading, but a data error
// stands only when the whole text is JSON.
//
//   auto keys = json::read<std::vector<PublicKey>>(text);
//
// A Reader belongs to one thread for the length of one read.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/json_record.h"

namespace quillmar::json {

class ReadError {
 public:
  // Syntax: not JSON; Eof: the text ends inside a value; Data: JSON that
  // does not fit the target type.
  enum class Category { Syntax, Eof, Data };

  Category category = Category::Data;
  std::string message;  // without the position
  size_t line = 0;      // 0 until a position is known
  size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone.
  std::string to_string() const;
};

// The pull parser under `read`. Every operation returns false after storing
// the reading's first error; later errors are dropped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  const ReadError& error() const { return error_; }

  // Values.
  bool read(std::string& out);
  bool read(bool& out);
  bool read(double& out);
  bool read(nlohmann::ordered_json& out);
  bool read_signed(int64_t& out, int64_t min, int64_t max, std::string_view type_name);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name);
  // Reads and drops one value (a member nobody asked for).
  bool skip();
  // Consumes a null when one comes next, for optional values.
  bool take_null(bool& was_null);

  // Records and lists. Walk keeps the state of one object or array.
  enum class Form { Object, Array };
  struct Walk {
    bool first = true;
  };
  bool begin_record(std::string_view expected, bool array_form, Form& form);
  bool begin_list(std::string_view expected);
  // The next member's name; `has` is false at the end of the object.
  bool next_key(Walk& w, std::string& key, bool& has);
  bool colon();
  // Positions at the next element; `has` is false at the end of the array.
  bool next_element(Walk& w, bool& has);
  // Closes what begin_record/begin_list opened; `inner_ok` tells whether the
  // members read. A data error raised inside takes its position from here.
  bool end_record(Form form, bool inner_ok);
  bool end_list(bool inner_ok);
  // A data error of the record being read ("missing field `kid`").
  bool fail_data(std::string message);
  // After the value: only white space may follow.
  bool finish();

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  std::optional<char> peek() const;
  std::optional<char> parse_whitespace();
  void eat() { ++index_; }
  std::optional<char> next_char();
  bool fail(int code, bool at_peek);
  void fix_position();
  void position_of(size_t index, size_t& line, size_t& column) const;
  bool parse_ident(std::string_view rest);
  bool parse_str(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex_escape(uint16_t& out);
  bool parse_number(bool positive, Number& out);
  bool number_from_token(size_t start, bool positive, uint64_t significand, bool integral, Number& out);
  bool invalid_type(std::string_view expected);
  bool enter();
  void leave() { ++remaining_depth_; }
  bool end_map();
  bool end_seq();
  bool read_any(nlohmann::ordered_json* out);

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
  bool failed_ = false;
  ReadError error_;
};

template <typename T>
bool read_value(Reader& r, T& out);

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_signed_v<I>) return "i64";
  else return "u64";
}

template <typename T, typename F>
void take_absent(T& out, const F& f) {
  if (f.presence == Presence::Defaulted) {
    out.*f.member = f.fallback;
  } else {
    out.*f.member = typename F::Member{};
  }
}

template <typename T, typename Spec>
bool read_members(Reader& r, const Spec& spec, T& out) {
  std::array<bool, Spec::size> seen{};
  Reader::Walk walk;
  std::string key;
  for (;;) {
    bool has = false;
    if (!r.next_key(walk, key, has)) return false;
    if (!has) break;
    bool matched = false;
    bool ok = true;
    for_each_field(spec, [&](const auto& f, size_t i) {
      if (f.name != key) return true;
      matched = true;
      if (seen[i]) {
        ok = r.fail_data("duplicate field `" + std::string(f.name) + "`");
      } else {
        seen[i] = true;
        ok = r.colon() && read_value(r, out.*f.member);
      }
      return false;
    });
    if (!matched) ok = r.colon() && r.skip();
    if (!ok) return false;
  }
  return for_each_field(spec, [&](const auto& f, size_t i) {
    if (seen[i]) return true;
    if (f.presence == Presence::Required) return r.fail_data("missing field `" + std::string(f.name) + "`");
    take_absent(out, f);
    return true;
  });
}

template <typename Spec>
std::string invalid_length(size_t given, const Spec& spec) {
  return "invalid length " + std::to_string(given) + ", expected struct " + std::string(spec.name) + " with " +
         std::to_string(Spec::size) + " element" + (Spec::size == 1 ? "" : "s");
}

// The array form of a record: its members in declaration order, no more.
// Elements past the last member are valid JSON that doesn't fit the record,
// so they are read through (any syntax error in them still counts as one)
// and then refused as a data error with the length given.
template <typename T, typename Spec>
bool read_elements(Reader& r, const Spec& spec, T& out) {
  Reader::Walk walk;
  const bool members_read = for_each_field(spec, [&](const auto& f, size_t i) {
    bool has = false;
    if (!r.next_element(walk, has)) return false;
    if (has) return read_value(r, out.*f.member);
    if (f.presence == Presence::Defaulted) {
      take_absent(out, f);
      return true;
    }
    return r.fail_data(invalid_length(i, spec));
  });
  if (!members_read) return false;
  size_t given = Spec::size;
  for (;;) {
    bool has = false;
    if (!r.next_element(walk, has)) return false;
    if (!has) break;
    if (!r.skip()) return false;
    ++given;
  }
  return given == Spec::size || r.fail_data(invalid_length(given, spec));
}

template <typename T>
bool read_record(Reader& r, T& out) {
  const auto spec = describe<T>();
  const std::string expected = "struct " + std::string(spec.name);
  Reader::Form form;
  if (!r.begin_record(expected, spec.array_form, form)) return false;
  bool ok = form == Reader::Form::Object ? read_members(r, spec, out) : read_elements(r, spec, out);
  return r.end_record(form, ok);
}

template <typename T>
bool read_list(Reader& r, std::vector<T>& out) {
  if (!r.begin_list("a sequence")) return false;
  out.clear();
  Reader::Walk walk;
  bool ok = true;
  for (;;) {
    bool has = false;
    if (!r.next_element(walk, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    T element{};
    if (!read_value(r, element)) {
      ok = false;
      break;
    }
    out.push_back(std::move(element));
  }
  return r.end_list(ok);
}

}  // namespace detail

// Reads one value of type T at the reader's position.
template <typename T>
bool read_value(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                std::is_same_v<T, nlohmann::ordered_json>) {
    return r.read(out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>()))
      return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>())) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (is_optional<T>::value) {
    bool was_null = false;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read_value(r, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::read_list(r, out);
  } else if constexpr (Described<T>) {
    return detail::read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "json::read_value: no reading rule for this type");
    return false;
  }
}

// The first syntax error of `text` read as one JSON value of any shape, or
// nothing when it is valid JSON.
std::optional<ReadError> syntax_error(std::string_view text);

// Reads `text` as exactly one value of type T. On failure the error's text is
// ReadError::to_string(); `detail`, when given, receives the whole ReadError.
// A data error is only given for valid JSON: when the text doesn't fit T
// before it stops being JSON, its syntax error is the one given.
template <typename T>
Result<T> read(std::string_view text, ReadError* detail = nullptr) {
  Reader r(text);
  T value{};
  if (read_value(r, value) && r.finish()) return value;
  ReadError error = r.error();
  if (error.category == ReadError::Category::Data) {
    if (auto syntax = syntax_error(text)) error = std::move(*syntax);
  }
  if (detail != nullptr) *detail = error;
  return Error(error.to_string());
}

}  // namespace quillmar::json
