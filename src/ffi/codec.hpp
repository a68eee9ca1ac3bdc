#pragma once
// The serialised form of every value that crosses the binding boundary in a
// buffer: big-endian numbers, an f64 as its bit pattern, strings and counts
// behind a signed 32-bit length, optionals behind a tag byte, records as
// their fields in declared order, enumerations and the error as an index
// counted from 1.
//
// Lifting (what the host sends) trusts nothing: every read checks the bytes
// left, counts never pre-allocate beyond what the remaining bytes could
// hold, and every failure is a LiftError with the text the host shows.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "binding/teleop_error.hpp"
#include "ffi/buffer.hpp"

namespace teleop::ffi {

// A value the host sent that cannot be read; what() is the reason.
class LiftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the valid UTF-8 prefix of `s` ends (the start of the first invalid
// or truncated sequence), or none when all of `s` is valid.
std::optional<std::size_t> utf8_error_at(std::string_view s);

inline constexpr std::uint64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// A cursor over the bytes of one buffer.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t length) : p_(data), left_(length) {}

  [[nodiscard]] std::size_t left() const { return left_; }

  void need(std::size_t n) const {
    if (left_ < n) throw LiftError(fmt::format("not enough bytes remaining in buffer ({} < {})", left_, n));
  }
  std::uint8_t u8() {
    need(1);
    --left_;
    return *p_++;
  }
  std::uint32_t u32() { return big_endian<std::uint32_t>(); }
  std::uint64_t u64() { return big_endian<std::uint64_t>(); }
  // A signed 32-bit length or count; the sign bit set is refused.
  std::size_t count() {
    const auto n = static_cast<std::int32_t>(u32());
    if (n < 0) throw LiftError(fmt::format("negative count or length in buffer ({})", n));
    return static_cast<std::size_t>(n);
  }
  std::string_view take(std::size_t n) {
    need(n);
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    advance(n);
    return s;
  }

 private:
  template <class U>
  U big_endian() {
    need(sizeof(U));
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v << 8) | p_[i];
    advance(sizeof(U));
    return v;
  }
  void advance(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const std::uint8_t* p_;
  std::size_t left_;
};

// One field's declared default, as JSON text for the host's record classes.
struct Default {
  std::string_view json;
};

// Records: each declares its fields once, through TELEOP_FFI_RECORD, as
// `fields(record, visitor)` calling visitor(name, member[, Default]) in
// declared order; a name for the interface comes with it.
// (Tag<T> carries this namespace into argument-dependent lookup, so the
// declarations may follow the templates that use them.)
template <class T>
struct Tag {};

template <class R>
concept Record = requires { record_name(Tag<R>{}); };

#define TELEOP_FFI_RECORD(Type, Name)                                      \
  inline constexpr std::string_view record_name(::teleop::ffi::Tag<Type>) { \
    return Name;                                                            \
  }                                                                         \
  template <class V>                                                        \
  void fields(Type& r, V& v)

// Enumerations: the interface name, the variant names in declared order and
// the conversion of a value to its index (from 1) and back.
template <class E>
struct EnumInfo {};  // specialised: static name, variants, index(E), from_index(int32)

template <class E>
concept Enumeration = requires { EnumInfo<E>::name; };

template <class T>
struct Codec;

template <class T>
concept Encodable = requires { Codec<T>::kMinSize; };

// Appends the interface's text of T: its name, or with `expand` every
// record, enumeration and error spelled out in place, recursively.
template <class T>
void type_text(std::string& out, bool expand) {
  Codec<T>::type(out, expand);
}
template <class T>
std::string type_text(bool expand = false) {
  std::string s;
  type_text<T>(s, expand);
  return s;
}

// ---- scalars ----

template <>
struct Codec<bool> {
  static constexpr std::size_t kMinSize = 1;
  static void type(std::string& out, bool) { out += "bool"; }
  static std::uint64_t size(bool) { return 1; }
  static void lower(BufferWriter& w, bool v) { w.u8(v ? 1 : 0); }
  static bool lift(Reader& r) {
    switch (r.u8()) {
      case 0: return false;
      case 1: return true;
      default: throw LiftError("unexpected byte for Boolean");
    }
  }
};

template <class I, std::size_t N, const char* Name>
struct IntCodec {
  static constexpr std::size_t kMinSize = N;
  static void type(std::string& out, bool) { out += Name; }
  static std::uint64_t size(I) { return N; }
  static void lower(BufferWriter& w, I v) {
    if constexpr (N == 4) {
      w.u32(static_cast<std::uint32_t>(v));
    } else {
      w.u64(static_cast<std::uint64_t>(v));
    }
  }
  static I lift(Reader& r) {
    if constexpr (N == 4) {
      return static_cast<I>(r.u32());
    } else {
      return static_cast<I>(r.u64());
    }
  }
};
inline constexpr char kU32[] = "u32";
inline constexpr char kI32[] = "i32";
inline constexpr char kU64[] = "u64";
template <>
struct Codec<std::uint32_t> : IntCodec<std::uint32_t, 4, kU32> {};
template <>
struct Codec<std::int32_t> : IntCodec<std::int32_t, 4, kI32> {};
template <>
struct Codec<std::uint64_t> : IntCodec<std::uint64_t, 8, kU64> {};

template <>
struct Codec<double> {
  static constexpr std::size_t kMinSize = 8;
  static void type(std::string& out, bool) { out += "f64"; }
  static std::uint64_t size(double) { return 8; }
  static void lower(BufferWriter& w, double v) { w.u64(std::bit_cast<std::uint64_t>(v)); }
  static double lift(Reader& r) { return std::bit_cast<double>(r.u64()); }
};

// A length or count the host can read back as a signed 32-bit value.
inline std::uint32_t checked_count(std::uint64_t n, std::string_view what) {
  if (n > kMaxCount) throw binding::InternalFailure(fmt::format("{} of {} exceeds the interface's limit of {}", what, n, kMaxCount));
  return static_cast<std::uint32_t>(n);
}

// Items a count may claim room for: never more than the bytes left could hold.
inline std::size_t plausible(std::size_t count, const Reader& r, std::size_t min_item) {
  return std::min(count, r.left() / std::max<std::size_t>(min_item, 1));
}

template <>
struct Codec<std::string> {
  static constexpr std::size_t kMinSize = 4;
  static void type(std::string& out, bool) { out += "string"; }
  static std::uint64_t size(const std::string& s) { return 4 + checked_count(s.size(), "a string length"); }
  static void lower(BufferWriter& w, const std::string& s) {
    w.u32(static_cast<std::uint32_t>(s.size()));
    w.bytes(s.data(), s.size());
  }
  static std::string lift(Reader& r) {
    const std::size_t n = r.count();
    const std::string_view s = r.take(n);
    if (auto bad = utf8_error_at(s)) throw LiftError(fmt::format("invalid UTF-8 in string at byte {}", *bad));
    return std::string(s);
  }
};

// A byte sequence: the count and the raw bytes.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr std::size_t kMinSize = 4;
  static void type(std::string& out, bool) { out += "bytes"; }
  static std::uint64_t size(const std::vector<std::uint8_t>& v) {
    return 4 + checked_count(v.size(), "a byte sequence length");
  }
  static void lower(BufferWriter& w, const std::vector<std::uint8_t>& v) {
    w.u32(static_cast<std::uint32_t>(v.size()));
    w.bytes(v.data(), v.size());
  }
  static std::vector<std::uint8_t> lift(Reader& r) {
    const std::string_view s = r.take(r.count());
    return {s.begin(), s.end()};
  }
};

// ---- containers ----

template <Encodable T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t kMinSize = 1;
  static void type(std::string& out, bool expand) {
    out += "optional<";
    type_text<T>(out, expand);
    out += '>';
  }
  static std::uint64_t size(const std::optional<T>& v) { return 1 + (v ? Codec<T>::size(*v) : 0); }
  static void lower(BufferWriter& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::lower(w, *v);
  }
  static std::optional<T> lift(Reader& r) {
    switch (r.u8()) {
      case 0: return std::nullopt;
      case 1: return Codec<T>::lift(r);
      default: throw LiftError("unexpected tag byte for Option");
    }
  }
};

template <Encodable T>
  requires(!std::same_as<T, std::uint8_t>)
struct Codec<std::vector<T>> {
  static constexpr std::size_t kMinSize = 4;
  static void type(std::string& out, bool expand) {
    out += "sequence<";
    type_text<T>(out, expand);
    out += '>';
  }
  static std::uint64_t size(const std::vector<T>& v) {
    checked_count(v.size(), "a sequence's item count");
    std::uint64_t n = 4;
    for (const T& x : v) n += Codec<T>::size(x);
    return n;
  }
  static void lower(BufferWriter& w, const std::vector<T>& v) {
    w.u32(static_cast<std::uint32_t>(v.size()));
    for (const T& x : v) Codec<T>::lower(w, x);
  }
  static std::vector<T> lift(Reader& r) {
    const std::size_t n = r.count();
    std::vector<T> v;
    v.reserve(plausible(n, r, Codec<T>::kMinSize));
    for (std::size_t i = 0; i < n; ++i) v.push_back(Codec<T>::lift(r));
    return v;
  }
};

template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static constexpr std::size_t kMinSize = 4;
  static void type(std::string& out, bool expand) {
    out += "map<";
    type_text<K>(out, expand);
    out += ',';
    type_text<V>(out, expand);
    out += '>';
  }
  static std::uint64_t size(const M& m) {
    checked_count(m.size(), "a map's entry count");
    std::uint64_t n = 4;
    for (const auto& [k, v] : m) n += Codec<K>::size(k) + Codec<V>::size(v);
    return n;
  }
  static void lower(BufferWriter& w, const M& m) {
    w.u32(static_cast<std::uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      Codec<K>::lower(w, k);
      Codec<V>::lower(w, v);
    }
  }
  // A key that repeats keeps the later value.
  static M lift(Reader& r) {
    const std::size_t n = r.count();
    M m;
    if constexpr (requires { m.reserve(n); }) m.reserve(plausible(n, r, Codec<K>::kMinSize + Codec<V>::kMinSize));
    for (std::size_t i = 0; i < n; ++i) {
      K k = Codec<K>::lift(r);
      V v = Codec<V>::lift(r);
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return m;
  }
};
template <Encodable K, Encodable V>
struct Codec<std::map<K, V>> : MapCodec<std::map<K, V>> {};
template <Encodable K, Encodable V>
struct Codec<std::unordered_map<K, V>> : MapCodec<std::unordered_map<K, V>> {};

// ---- enumerations ----

template <Enumeration E>
struct Codec<E> {
  static constexpr std::size_t kMinSize = 4;
  static void type(std::string& out, bool expand) {
    if (!expand) {
      out += EnumInfo<E>::name;
      return;
    }
    out += "enum ";
    out += EnumInfo<E>::name;
    out += '{';
    bool first = true;
    for (std::string_view v : EnumInfo<E>::variants) {
      if (!first) out += ',';
      first = false;
      out += v;
    }
    out += '}';
  }
  static std::uint64_t size(E) { return 4; }
  static void lower(BufferWriter& w, E e) { w.u32(static_cast<std::uint32_t>(EnumInfo<E>::index(e))); }
  static E lift(Reader& r) {
    const auto i = static_cast<std::int32_t>(r.u32());
    if (i < 1 || i > static_cast<std::int32_t>(EnumInfo<E>::variants.size()))
      throw LiftError(fmt::format("Invalid {} enum value: {}", EnumInfo<E>::name, i));
    return EnumInfo<E>::from_index(i);
  }
};

// ---- records ----

// The visitors live in this namespace so that `fields` is found for them.
struct SizeVisitor {
  std::uint64_t n = 0;
  template <class M>
  void operator()(std::string_view, const M& m, Default = {}) {
    n += Codec<M>::size(m);
  }
};
struct LowerVisitor {
  BufferWriter& w;
  template <class M>
  void operator()(std::string_view, const M& m, Default = {}) {
    Codec<M>::lower(w, m);
  }
};
struct LiftVisitor {
  Reader& r;
  template <class M>
  void operator()(std::string_view, M& m, Default = {}) {
    m = Codec<M>::lift(r);
  }
};
struct TypeVisitor {
  std::string& out;
  bool first = true;
  template <class M>
  void operator()(std::string_view name, const M&, Default = {}) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += ':';
    type_text<M>(out, true);
  }
};

template <Record R>
struct Codec<R> {
  static constexpr std::size_t kMinSize = 1;  // a lower bound is all the count check needs
  static R& mut(const R& r) { return const_cast<R&>(r); }  // visitors of const records only read
  static void type(std::string& out, bool expand) {
    const std::string_view name = record_name(Tag<R>{});
    if (!expand) {
      out += name;
      return;
    }
    out += "record ";
    out += name;
    out += '{';
    R probe{};
    TypeVisitor v{out};
    fields(probe, v);
    out += '}';
  }
  static std::uint64_t size(const R& r) {
    SizeVisitor v;
    fields(mut(r), v);
    return v.n;
  }
  static void lower(BufferWriter& w, const R& r) {
    LowerVisitor v{w};
    fields(mut(r), v);
  }
  static R lift(Reader& rd) {
    R r{};
    LiftVisitor v{rd};
    fields(r, v);
    return r;
  }
};

// ---- the error ----

template <>
struct Codec<binding::TeleopError> {
  static constexpr std::size_t kMinSize = 8;
  static constexpr std::array<std::string_view, 7> kVariants{"Transport", "Config", "Driver", "Io",
                                                             "State",     "NotAligned", "Api"};
  static void type(std::string& out, bool expand) {
    if (!expand) {
      out += "TeleopError";
      return;
    }
    out += "error TeleopError{";
    for (std::size_t i = 0; i < kVariants.size(); ++i) {
      if (i) out += ',';
      out += kVariants[i];
      out += "{msg:string}";
    }
    out += '}';
  }
  static std::uint64_t size(const binding::TeleopError& e) { return 4 + Codec<std::string>::size(e.msg); }
  static void lower(BufferWriter& w, const binding::TeleopError& e) {
    w.u32(static_cast<std::uint32_t>(e.kind));
    Codec<std::string>::lower(w, e.msg);
  }
  static binding::TeleopError lift(Reader& r) {
    const auto i = static_cast<std::int32_t>(r.u32());
    if (i < 1 || i > binding::TeleopError::kVariants)
      throw LiftError(fmt::format("Invalid TeleopError enum value: {}", i));
    binding::TeleopError e;
    e.kind = static_cast<binding::TeleopError::Kind>(i);
    e.msg = Codec<std::string>::lift(r);
    return e;
  }
};

// ---- whole buffers ----

// The serialised form of `v` in a buffer allocated once at its exact size.
// The size pass checks every length and count against the signed 32-bit
// range, so lowering itself writes them unchecked.
template <Encodable T>
[[nodiscard]] ByteBuffer lower(const T& v) {
  BufferWriter w(Codec<T>::size(v));
  Codec<T>::lower(w, v);
  return w.take();
}

// Reads one value that must fill `bytes` exactly.
template <Encodable T>
[[nodiscard]] T lift_bytes(const std::uint8_t* data, std::size_t length) {
  Reader r(data, length);
  T v = Codec<T>::lift(r);
  if (r.left() != 0) throw LiftError(fmt::format("junk data left in buffer after lifting (count: {})", r.left()));
  return v;
}

// Takes over `b` and reads one value from it. The buffer is freed whatever
// the outcome, unless it is malformed: a pointer the library cannot trust
// is never freed.
template <Encodable T>
[[nodiscard]] T lift(ByteBuffer b) {
  if (malformed(b)) throw LiftError(fmt::format("malformed buffer (capacity {}, length {})", b.capacity, b.length));
  struct Free {
    ByteBuffer b;
    ~Free() { free_buffer(b); }
  } owner{b};
  return lift_bytes<T>(b.data, static_cast<std::size_t>(b.length));
}

}  // namespace teleop::ffi
