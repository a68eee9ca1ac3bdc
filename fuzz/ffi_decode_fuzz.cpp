// Host bytes lifted as any value the library decodes: the first byte picks
// the type (every record and enumeration, maps of joints and sequences of
// them, optionals, bool, string, the error), the rest is the buffer. Nothing
// may crash or read out of bounds, a refusal is a LiftError, and every value
// accepted lowers and lifts back to an equal value (NaN equal to itself).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/ffi/value_json.hpp"
#include "ffi/types.hpp"

namespace {

using namespace teleop::ffi;

template <class T>
void round_trip(const std::uint8_t* data, std::size_t size) {
  T value;
  try {
    // Through a library buffer, as an argument arrives: freed either way.
    value = lift<T>(buffer_of({reinterpret_cast<const char*>(data), size}));
  } catch (const LiftError&) {
    return;
  }
  const ByteBuffer again = lower(value);
  const T back = lift<T>(again);
  if (!values::same(value, back)) std::abort();
}

template <class... T>
void pick(std::uint8_t which, const std::uint8_t* data, std::size_t size, TypeList<T...>) {
  using Fn = void (*)(const std::uint8_t*, std::size_t);
  static constexpr Fn kTypes[] = {&round_trip<T>...};
  kTypes[which % sizeof...(T)](data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  pick(data[0], data + 1, size - 1, AllDecodedTypes{});
  return 0;
}
