// The JSON writer.
//
// Writes compact JSON (no white space between tokens). Object members come
// out in the order their container keeps them: a `Value` in the order they
// were added (records, in declaration order), a `Sorted` by name (objects
// built on the fly). Numbers: integers in decimal; doubles as the shortest
// decimal that reads back as the same value, with ".0" after a whole number
// (754.0) and an exponent only for very large or small magnitudes (1e16,
// 1e-7); NaN and infinities as null. Strings are escaped minimally and
// written as UTF-8; a string that is not valid UTF-8 makes the write fail.
//
// Described records (json_record.h) convert with `to_value`: every member in
// declaration order, an absent optional as null.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace quillmar::json {

// The compact text of `value`, or "invalid UTF-8 byte at index {i}: 0x{XX}"
// for the first string (or member name) that is not valid UTF-8.
Result<std::string> write(const Value& value);
Result<std::string> write(const Sorted& value);

// Appends `s` to `out` as a JSON string with the writer's escapes; false,
// with `out` unchanged, when `s` is not valid UTF-8. For writers that build
// large answers straight into text.
bool append_string(std::string& out, std::string_view s);

// A double as the writer writes it ("754.0", "0.1", "1e16"); "null" when
// not finite.
std::string format_double(double v);
// The same, appended to `out`.
void append_double(std::string& out, double v);

// For writers that put a row together in room they made beforehand, each
// writing at `at` and giving the end of what it wrote: write_double writes
// what append_double appends, in at most DOUBLE_TEXT_MAX bytes;
// write_string writes what append_string appends, in at most
// string_room(s.size()) bytes, and gives null, having written nothing that
// counts, when `s` is not valid UTF-8.
inline constexpr size_t DOUBLE_TEXT_MAX = 32;
constexpr size_t string_room(size_t bytes) { return 2 + 6 * bytes; }  // "\u0001" for each byte at worst
char* write_double(char* at, double v);
char* write_string(char* at, std::string_view s);

template <typename T>
Value to_value(const T& x);

namespace detail {

template <typename T>
struct is_vector_w : std::false_type {};
template <typename T, typename A>
struct is_vector_w<std::vector<T, A>> : std::true_type {};

}  // namespace detail

// `x` as a JSON value: strings, bools, integers, doubles, optionals (null
// when absent), vectors, `Value`/`Sorted`, and described records.
template <typename T>
Value to_value(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (std::is_same_v<T, Sorted>) {
    return Value(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(x);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<uint64_t>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(x));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string(std::string_view(x)));
  } else if constexpr (is_optional<T>::value) {
    if (!x) return Value(nullptr);
    return to_value(*x);
  } else if constexpr (detail::is_vector_w<T>::value) {
    Value a = Value::array();
    for (const auto& e : x) a.push_back(to_value(e));
    return a;
  } else if constexpr (Described<T>) {
    const auto spec = describe<T>();
    Value o = Value::object();
    for_each_field(spec, [&](const auto& f, size_t) {
      o[std::string(f.name)] = to_value(x.*f.member);
      return true;
    });
    return o;
  } else {
    static_assert(sizeof(T) == 0, "json::to_value: no writing rule for this type");
    return Value();
  }
}

// `x` as compact JSON text.
template <typename T>
Result<std::string> write_value(const T& x) {
  return write(to_value(x));
}

}  // namespace quillmar::json
