// A record's JSON fields described once: the key list, the strict reader
// (RecordReader's rules) and the writer all come from one list.
//
//   constexpr Field<DeviceRec> kDeviceFields[] = {
//       field<&DeviceRec::id>("id"),              // required
//       field<&DeviceRec::label>("label"),        // optional: a std::optional member
//       field<&DeviceRec::epoch>("epoch", 0),     // defaulted when the key is missing
//       nested<&DeviceRec::keys, read_keys, keys_json>("keys"),
//   };
//   constexpr RecordForm<DeviceRec> kDeviceForm{"struct DeviceRec", kDeviceFields};
//
// The list's order is the array form's positions, the order of reading (so
// the first fault is the first field's in the list) and the order the writer
// writes every key in. A field's kind follows its member's type:
// - `field<M>(key)`: required for texts, flags and integers; optional (null
//   or missing reads as absent, absent writes null) for std::optional texts,
//   signed integers and JSON values; any JSON value, null included, for a
//   Json member (a missing key keeps the record's own default).
// - `field<M>(key, fallback)`: a text, flag or signed integer that takes
//   `fallback` when its key is missing.
// - `nested<M, read, write>(key)`: a value read by `read` (a fault text
//   names the key) and written by `write`; a missing key keeps the record's
//   own default, null is refused. Without `write` the member, a Json, is
//   written as it is.
//
// Keep this header to the record sources; it is templates over member
// pointers and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record_reader.h"

namespace rz {

template <typename R>
struct Field {
  std::string_view key;
  void (*read)(RecordReader& r, const Field& f, R& record);
  Json (*write)(const R& record);
  // The value of a defaulted field whose key is missing: the one of the
  // member's kind.
  std::string_view text_fallback{};
  std::int64_t number_fallback = 0;
  bool flag_fallback = false;
};

namespace record_fields {

template <auto M>
struct Member;
template <typename R, typename T, T R::*M>
struct Member<M> {
  using record = R;
  using type = T;
};
template <auto M>
using RecordOf = typename Member<M>::record;
template <auto M>
using TypeOf = typename Member<M>::type;

template <typename T>
inline constexpr bool kUnsupported = false;

template <typename T>
inline constexpr bool kOptional = false;
template <typename T>
inline constexpr bool kOptional<std::optional<T>> = true;

// What a defaulted member's fallback is given as; no other kind has one.
template <typename T>
struct Fallback {};
template <>
struct Fallback<std::string> {
  using type = std::string_view;
};
template <>
struct Fallback<bool> {
  using type = bool;
};
template <>
struct Fallback<std::int64_t> {
  using type = std::int64_t;
};
template <typename T>
using FallbackOf = typename Fallback<T>::type;

template <auto M>
void read_plain(RecordReader& r, const Field<RecordOf<M>>& f, RecordOf<M>& record) {
  using T = TypeOf<M>;
  auto& slot = record.*M;
  if constexpr (std::is_same_v<T, std::string>) {
    slot = r.text(f.key);
  } else if constexpr (std::is_same_v<T, bool>) {
    slot = r.flag(f.key);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    slot = r.i64(f.key);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    slot = r.u64(f.key);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    slot = r.u16(f.key);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    slot = r.opt_text(f.key);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    slot = r.opt_i64(f.key);
  } else if constexpr (std::is_same_v<T, std::optional<Json>>) {
    slot = r.opt_any(f.key);
  } else if constexpr (std::is_same_v<T, Json>) {
    slot = r.any_or(f.key, std::move(slot));
  } else {
    static_assert(kUnsupported<T>, "no reading for this member type");
  }
}

template <auto M>
void read_defaulted(RecordReader& r, const Field<RecordOf<M>>& f, RecordOf<M>& record) {
  using T = TypeOf<M>;
  auto& slot = record.*M;
  if constexpr (std::is_same_v<T, std::string>) {
    slot = r.text_or(f.key, f.text_fallback);
  } else if constexpr (std::is_same_v<T, bool>) {
    slot = r.flag_or(f.key, f.flag_fallback);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    slot = r.i64_or(f.key, f.number_fallback);
  }
}

template <auto M>
Json write_plain(const RecordOf<M>& record) {
  const auto& value = record.*M;
  if constexpr (kOptional<TypeOf<M>>) {
    return value ? Json(*value) : Json(nullptr);
  } else {
    return Json(value);
  }
}

template <auto M, auto Read>
void read_nested(RecordReader& r, const Field<RecordOf<M>>& f, RecordOf<M>& record) {
  using T = TypeOf<M>;
  auto& slot = record.*M;
  slot = r.nested<T>(f.key, Read, std::optional<T>(std::move(slot)));
}

template <auto M, auto Write>
Json write_nested(const RecordOf<M>& record) {
  if constexpr (std::is_null_pointer_v<decltype(Write)>) {
    return record.*M;
  } else {
    return Write(record.*M);
  }
}

}  // namespace record_fields

template <auto M>
constexpr Field<record_fields::RecordOf<M>> field(std::string_view key) {
  return {key, record_fields::read_plain<M>, record_fields::write_plain<M>};
}

// The fallback of a defaulted member is given as the type of its kind, so
// that a text literal can't turn into a flag.
template <auto M>
constexpr Field<record_fields::RecordOf<M>> field(
    std::string_view key, record_fields::FallbackOf<record_fields::TypeOf<M>> fallback) {
  using T = record_fields::TypeOf<M>;
  Field<record_fields::RecordOf<M>> f{key, record_fields::read_defaulted<M>,
                                      record_fields::write_plain<M>};
  if constexpr (std::is_same_v<T, std::string>) {
    f.text_fallback = fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    f.flag_fallback = fallback;
  } else {
    f.number_fallback = fallback;
  }
  return f;
}

template <auto M, auto Read, auto Write = nullptr>
constexpr Field<record_fields::RecordOf<M>> nested(std::string_view key) {
  return {key, record_fields::read_nested<M, Read>, record_fields::write_nested<M, Write>};
}

// A record's name in fault texts and its fields in order.
template <typename R>
struct RecordForm {
  std::string_view name;
  std::span<const Field<R>> fields;

  // The record, or the first fault as the invalid-data error.
  Result<R> read(const Json& value) const {
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const auto& f : fields) keys.push_back(f.key);
    RecordReader r(value, name, std::move(keys));
    R record{};
    for (const auto& f : fields) f.read(r, f, record);
    return r.finish(std::move(record));
  }

  // Every field, in order.
  Json json(const R& record) const {
    Json j = Json::object();
    for (const auto& f : fields) j[std::string(f.key)] = f.write(record);
    return j;
  }
};

}  // namespace rz
