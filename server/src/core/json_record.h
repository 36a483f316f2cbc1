// Declarative descriptions of records, for reading and writing them.
//
// A record type describes its members once, in declaration order, with an
// ADL hook beside the type:
//
//   struct PublicKey { std::string kid; std::string key; };
//   inline auto json_record(json::Tag<PublicKey>) {
//     return json::record<PublicKey>("PublicKey",
//                                    json::field("kid", &PublicKey::kid),
//                                    json::field("key", &PublicKey::key));
//   }
//
// The strict reader (json_read.h), the writer (json_write.h) and the query
// reader of the API all walk the same description. A member of type
// std::optional<T> is optional (absent or null gives nothing); `defaulted`
// gives a member a value for when it is absent; every other member is
// required. Descriptions are plain values, built on demand; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quillmar::json {

template <typename T>
struct Tag {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_optional_v = is_optional<std::remove_cvref_t<T>>::value;

enum class Presence {
  Required,   // absent: the record does not read
  Optional,   // absent or null: nothing (std::optional members)
  Defaulted,  // absent: the given value
};

template <typename T, typename M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  Presence presence;
  M fallback;  // used when Defaulted
};

// A required member, or an optional one when its type is std::optional.
template <typename T, typename M>
Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member, is_optional_v<M> ? Presence::Optional : Presence::Required, M{}};
}

// A member that takes `fallback` when absent (null is still refused where
// the type does not allow it).
template <typename T, typename M, typename V>
Field<T, M> defaulted(std::string_view name, M T::*member, V&& fallback) {
  return Field<T, M>{name, member, Presence::Defaulted, M(std::forward<V>(fallback))};
}

// A member that takes its type's default value when absent.
template <typename T, typename M>
Field<T, M> defaulted(std::string_view name, M T::*member) {
  return Field<T, M>{name, member, Presence::Defaulted, M{}};
}

template <typename T, typename... Fs>
struct RecordSpec {
  std::string_view name;  // "PublicKey": errors say "struct PublicKey"
  std::tuple<Fs...> fields;
  // Whether a JSON array of the members in declaration order also reads.
  bool array_form = true;

  static constexpr size_t size = sizeof...(Fs);

  // The same description, read from objects only.
  RecordSpec objects_only() const {
    RecordSpec r = *this;
    r.array_form = false;
    return r;
  }
};

template <typename T, typename... Fs>
RecordSpec<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, T> && ...), "every field must belong to the record");
  return RecordSpec<T, Fs...>{name, std::tuple<Fs...>(std::move(fields)...)};
}

// Types with a description.
template <typename T>
// clang-format 14 breaks a requires clause apart.
// clang-format off
concept Described = requires { json_record(Tag<T>{}); };
// clang-format on

template <Described T>
auto describe() {
  return json_record(Tag<T>{});
}

// Calls fn(field, index) for every field, in declaration order; stops at the
// first call that returns false and gives false then.
template <typename Spec, typename Fn>
bool for_each_field(const Spec& spec, Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        return (fn(f, i++) && ...);
      },
      spec.fields);
}

}  // namespace quillmar::json
