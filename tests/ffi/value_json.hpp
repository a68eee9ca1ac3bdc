/*
 * Converts each interface value type to and from the JSON form the codec cases use, and compares
 * two values with NaN treated as equal to NaN. to_json, from_json and same dispatch to the
 * ValueJson specialization for the type. Optionals, containers, maps and records call back through
 * those three for their elements and fields, so nesting of any depth resolves one level at a time.
 * A type with no specialization fails to compile.
 */
#pragma once
// Interface values as JSON, the way the shared codec cases write them (and
// the Python host's tests read them): numbers as numbers, an f64 that is not
// finite as "NaN", "inf" or "-inf", bytes as lower-case hex, enumerations by
// variant name, optionals as null or the value, records and maps as objects,
// the error as {"kind", "msg"}. Also a value equality that holds NaN equal to
// itself, for round trips.
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ffi/codec.hpp"
#include "ffi/enums.hpp"
#include "ffi/records.hpp"

namespace teleop::ffi::values {

using Json = nlohmann::ordered_json;

template <class T>
struct ValueJson;

template <class T>
Json to_json(const T& v) {
  return ValueJson<T>::to(v);
}
template <class T>
T from_json(const Json& j) {
  return ValueJson<T>::from(j);
}
template <class T>
bool same(const T& a, const T& b) {
  return ValueJson<T>::same(a, b);
}

// std::integral takes in bool, the character types and every integer width; get<T> throws if the
// JSON value does not convert.
template <class T>
  requires std::integral<T>
struct ValueJson<T> {
  static Json to(T v) { return v; }
  static T from(const Json& j) { return j.get<T>(); }
  static bool same(T a, T b) { return a == b; }
};

template <>
struct ValueJson<double> {
  static Json to(double v) {
    // Any NaN, whatever its sign or payload, becomes "NaN", so its bits are not carried through.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
  }
  static double from(const Json& j) {
    if (j.is_string()) {
      const auto s = j.get<std::string>();
      if (s == "NaN") return std::nan("");
      if (s == "inf") return INFINITY;
      if (s == "-inf") return -INFINITY;
      throw std::invalid_argument("not an f64: " + s);
    }
    return j.get<double>();
  }
  static bool same(double a, double b) {
    // Otherwise the bits are compared, so 0.0 and -0.0 differ, while two NaNs with different bits
    // count as the same.
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
};

template <>
struct ValueJson<std::string> {
  static Json to(const std::string& v) { return v; }
  static std::string from(const Json& j) { return j.get<std::string>(); }
  static bool same(const std::string& a, const std::string& b) { return a == b; }
};

template <>
struct ValueJson<std::vector<std::uint8_t>> {
  static Json to(const std::vector<std::uint8_t>& v) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : v) {
      // High nibble first, so 0xA5 becomes "a5".
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    return s;
  }
  static std::vector<std::uint8_t> from(const Json& j) {
    const auto s = j.get<std::string>();
    std::vector<std::uint8_t> v;
    // Reads two characters at a time, and only while a full pair remains: "abc" yields the single
    // byte 0xab. stoul also accepts upper case and throws on a pair that starts with no hex digit.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
  }
  static bool same(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) { return a == b; }
};

template <class T>
struct ValueJson<std::optional<T>> {
  static Json to(const std::optional<T>& v) { return v ? to_json(*v) : Json(nullptr); }
  static std::optional<T> from(const Json& j) {
    // null is the only absent form; any other value is parsed as T.
    if (j.is_null()) return std::nullopt;
    return from_json<T>(j);
  }
  static bool same(const std::optional<T>& a, const std::optional<T>& b) {
    // Both absent counts as equal and both present compares the values; one of each is unequal.
    return a.has_value() == b.has_value() && (!a || values::same(*a, *b));
  }
};

template <class T>
  requires(!std::same_as<T, std::uint8_t>)
struct ValueJson<std::vector<T>> {
  static Json to(const std::vector<T>& v) {
    Json a = Json::array();
    for (const T& x : v) a.push_back(to_json(x));
    return a;
  }
  static std::vector<T> from(const Json& j) {
    std::vector<T> v;
    for (const Json& x : j) v.push_back(from_json<T>(x));
    return v;
  }
  static bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!values::same(a[i], b[i])) return false;
    return true;
  }
};

template <class M>
struct MapJson {
  using V = typename M::mapped_type;
  static Json to(const M& m) {
    // Keys pass through std::map first, so an unordered_map's output is sorted and two equal maps
    // give identical JSON.
    std::map<std::string, Json> sorted;  // a stable order for comparisons
    for (const auto& [k, v] : m) sorted[k] = to_json(v);
    Json o = Json::object();
    for (auto& [k, v] : sorted) o[k] = std::move(v);
    return o;
  }
  static M from(const Json& j) {
    M m;
    for (const auto& [k, v] : j.items()) m.insert_or_assign(k, from_json<V>(v));
    return m;
  }
  static bool same(const M& a, const M& b) {
    // Equal sizes plus every key of a being found in b with a same value means the two key sets
    // match.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !values::same(v, it->second)) return false;
    }
    return true;
  }
};
template <class V>
struct ValueJson<std::map<std::string, V>> : MapJson<std::map<std::string, V>> {};
template <class V>
struct ValueJson<std::unordered_map<std::string, V>> : MapJson<std::unordered_map<std::string, V>> {};

template <Enumeration E>
struct ValueJson<E> {
  // EnumInfo's index is 1-based, so a value of index 1 is written as variants[0]; reading adds the
  // 1 back.
  static Json to(E e) { return std::string(EnumInfo<E>::variants.at(EnumInfo<E>::index(e) - 1)); }
  static E from(const Json& j) {
    const auto name = j.get<std::string>();
    for (std::size_t i = 0; i < EnumInfo<E>::variants.size(); ++i)
      if (EnumInfo<E>::variants[i] == name) return EnumInfo<E>::from_index(static_cast<std::int32_t>(i + 1));
    throw std::invalid_argument("no variant " + name);
  }
  static bool same(E a, E b) { return a == b; }
};

template <>
struct ValueJson<binding::TeleopError> {
  static Json to(const binding::TeleopError& e) {
    // The error's Kind is 1-based in the same way and indexes the codec's variant names.
    return Json{{"kind", Codec<binding::TeleopError>::kVariants.at(static_cast<std::size_t>(e.kind) - 1)},
                {"msg", e.msg}};
  }
  static binding::TeleopError from(const Json& j) {
    const auto kind = j.at("kind").get<std::string>();
    const auto& vs = Codec<binding::TeleopError>::kVariants;
    for (std::size_t i = 0; i < vs.size(); ++i)
      if (vs[i] == kind) return {static_cast<binding::TeleopError::Kind>(i + 1), j.at("msg").get<std::string>()};
    throw std::invalid_argument("no TeleopError variant " + kind);
  }
  static bool same(const binding::TeleopError& a, const binding::TeleopError& b) { return a == b; }
};

struct ToJsonVisitor {
  Json& out;
  template <class M>
  void operator()(std::string_view name, const M& m, Default = {}) {
    out[std::string(name)] = to_json(m);
  }
};
struct FromJsonVisitor {
  const Json& in;
  template <class M>
  void operator()(std::string_view name, M& m, Default = {}) {
    // at() makes every field required on read, while keys that no field names are ignored.
    m = from_json<M>(in.at(std::string(name)));
  }
};
template <Record R>
struct ValueJson<R> {
  static Json to(const R& r) {
    Json o = Json::object();
    ToJsonVisitor v{o};
    // fields takes a non-const record, but this visitor only reads the members.
    fields(const_cast<R&>(r), v);
    return o;
  }
  static R from(const Json& j) {
    // Value-initialized first, then every field that fields() visits is overwritten from j.
    R r{};
    FromJsonVisitor v{j};
    fields(r, v);
    return r;
  }
  // Field by field: the records hold no NaN-blind operator== of their own.
  static bool same(const R& a, const R& b) { return to_json(a) == to_json(b); }
};

}  // namespace teleop::ffi::values
