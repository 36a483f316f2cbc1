// Query strings read into described records (core/json_record.h).
//
// The query is form-decoded ("+" as a blank, percent escapes, invalid UTF-8
// as U+FFFD); parameters the record does not name are ignored; a parameter
// given twice, a required one missing or a value that does not parse as its
// member's type makes the read fail. Members may be text, integers, bools
// or std::optional of those.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/form.h"
#include "core/error.h"
#include "core/json_record.h"
#include "core/number.h"

namespace quillmar::api {

namespace detail {

template <typename M>
Status parse_query_value(std::string_view name, const std::string& text, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = text;
    return ok_status();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (text == "true" || text == "false") {
      out = text == "true";
      return ok_status();
    }
    return Error("`" + std::string(name) + "` must be true or false");
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    auto v = number::parse_i64(text);
    if (!v || *v < std::numeric_limits<M>::min() || *v > std::numeric_limits<M>::max()) {
      return Error("`" + std::string(name) + "` must be an integer in range");
    }
    out = static_cast<M>(*v);
    return ok_status();
  } else if constexpr (std::is_integral_v<M>) {
    auto v = number::parse_u64(text);
    if (!v || *v > std::numeric_limits<M>::max()) {
      return Error("`" + std::string(name) + "` must be a non-negative integer in range");
    }
    out = static_cast<M>(*v);
    return ok_status();
  } else if constexpr (json::is_optional<M>::value) {
    typename M::value_type v{};
    QM_CHECK(parse_query_value(name, text, v));
    out = std::move(v);
    return ok_status();
  } else {
    static_assert(sizeof(M) == 0, "read_query: no reading rule for this member type");
    return ok_status();
  }
}

}  // namespace detail

// Reads `query` (the text after "?", or nothing) into T. Errors:
// "duplicate field `x`", "missing field `x`", "`x` must be ...".
template <json::Described T>
Result<T> read_query(std::optional<std::string_view> query) {
  const auto spec = json::describe<T>();
  T out{};
  std::array<bool, decltype(spec)::size> seen{};
  for (const auto& pair : parse_form(query.value_or(std::string_view()))) {
    // Named references rather than a structured binding, which clang 14 can't capture.
    const std::string& name = pair.first;
    const std::string& value = pair.second;
    Status status = ok_status();
    json::for_each_field(spec, [&](const auto& f, size_t i) {
      if (f.name != name) return true;
      if (seen[i]) {
        status = Error("duplicate field `" + std::string(f.name) + "`");
      } else {
        seen[i] = true;
        status = detail::parse_query_value(f.name, value, out.*f.member);
      }
      return false;
    });
    QM_CHECK(status);
  }
  Status missing = ok_status();
  json::for_each_field(spec, [&](const auto& f, size_t i) {
    if (seen[i]) return true;
    if (f.presence == json::Presence::Required) {
      missing = Error("missing field `" + std::string(f.name) + "`");
      return false;
    }
    out.*f.member =
        f.presence == json::Presence::Defaulted ? f.fallback : typename std::remove_cvref_t<decltype(f)>::Member{};
    return true;
  });
  QM_CHECK(missing);
  return out;
}

}  // namespace quillmar::api
