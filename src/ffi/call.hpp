#pragma once
// The boundary of every export: arguments taken over and lifted, the body
// run, its result lowered to the form the host receives, and every failure
// turned into a call status. Nothing unwinds into the host.
#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/teleop_error.hpp"
#include "ffi/abi.hpp"
#include "ffi/buffer.hpp"
#include "ffi/codec.hpp"
#include "util/forced_unwind.hpp"
#include "util/text.hpp"

namespace teleop::ffi {

// ---- results: the form each type takes at the boundary ----

template <class T>
struct Boundary {  // records, enumerations, optionals, sequences, maps, strings
  using type = ByteBuffer;
  static ByteBuffer lower(const T& v) { return ffi::lower(v); }
};
template <>
struct Boundary<std::string> {  // a top-level string is its bare bytes
  using type = ByteBuffer;
  static ByteBuffer lower(const std::string& s) {
    checked_count(s.size(), "a string length");
    return buffer_of(s);
  }
};
template <>
struct Boundary<ByteBuffer> {  // already in the host's form
  using type = ByteBuffer;
  static ByteBuffer lower(ByteBuffer b) { return b; }
};
template <>
struct Boundary<bool> {
  using type = std::int8_t;
  static std::int8_t lower(bool v) { return v ? 1 : 0; }
};
template <class T>
  requires std::integral<T> || std::floating_point<T>
struct Boundary<T> {
  using type = T;
  static T lower(T v) { return v; }
};

template <class T>
struct Unwrap {
  using value = T;
};
template <class T>
struct Unwrap<std::expected<T, binding::TeleopError>> {
  using value = T;
};

// ---- the call status ----

// Writes a failure into the host's status (a null status is ignored). The
// message's buffer is itself an allocation: when that fails the code stands
// with an empty message.
void fail(CallStatus* status, std::int8_t code, std::string_view message) noexcept;
void fail_declared(CallStatus* status, const binding::TeleopError& e) noexcept;

template <class T>
inline constexpr bool kDeclares = false;
template <class T>
inline constexpr bool kDeclares<std::expected<T, binding::TeleopError>> = true;

// Runs `body` at the boundary. Its value is lowered for the host; a returned
// TeleopError is the declared error (code 1); a C++ exception is an
// unexpected failure (code 2, its what(), or "Unknown panic!"). On failure
// the result is 0 or an empty buffer. Success never touches the status.
// Not noexcept: a thread its host ends inside a host callback (Python at
// exit) unwinds through here back to the host.
template <class F>
auto call(CallStatus* status, F&& body) {
  using Out = std::invoke_result_t<F&>;
  using V = typename Unwrap<Out>::value;
  if constexpr (std::is_void_v<V>) {
    try {
      if constexpr (kDeclares<Out>) {
        auto r = body();
        if (!r) fail_declared(status, r.error());
      } else {
        body();
      }
    } catch (const std::exception& e) {
      fail(status, kUnexpected, e.what());
    } catch (...) {
      util::pass_forced_unwind();
      fail(status, kUnexpected, "Unknown panic!");
    }
  } else {
    using R = typename Boundary<V>::type;
    try {
      if constexpr (kDeclares<Out>) {
        auto r = body();
        if (r) return Boundary<V>::lower(*r);
        fail_declared(status, r.error());
      } else {
        return Boundary<V>::lower(body());
      }
    } catch (const std::exception& e) {
      fail(status, kUnexpected, e.what());
    } catch (...) {
      util::pass_forced_unwind();
      fail(status, kUnexpected, "Unknown panic!");
    }
    return R{};
  }
}

// ---- arguments ----

// One buffer argument, taken over at the start of the export so that it is
// freed on every way out, lifted or not (a malformed one is never freed).
class ArgBuffer {
 public:
  explicit ArgBuffer(ByteBuffer b) : b_(b) {}
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;
  ~ArgBuffer() { free_buffer(b_); }

  // The serialised value; a failure names the argument.
  template <Encodable T>
  T lift(std::string_view name) {
    const ByteBuffer b = std::exchange(b_, empty_buffer());
    try {
      return ffi::lift<T>(b);
    } catch (const LiftError& e) {
      throw LiftError(fmt::format("Failed to convert arg '{}':\n{}", name, e.what()));
    }
  }
  // A top-level string: the bare bytes, each invalid UTF-8 sequence read as
  // U+FFFD, so a host's bad bytes never reach a JSON writer or a file name.
  std::string lift_string(std::string_view name);

 private:
  ByteBuffer b_;
};

// A top-level bool argument: 0 or 1, anything else refused.
bool lift_bool(std::int8_t v, std::string_view name);

}  // namespace teleop::ffi
