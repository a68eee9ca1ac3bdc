// Host bytes lifted as any value the library decodes: the first byte picks
// the type (every record and enumeration, maps of joints and sequences of
// them, optionals, bool, string, the error), the rest is the buffer. Nothing
// may crash or read out of bounds, a refusal is a LiftError, and every value
// accepted lowers and lifts back to an equal value (NaN equal to itself).
// A first byte of 0xFF instead has a fake host write the rest as its result
// or error buffer, with the status code the next byte picks (0, 1, 2, 7),
// into every callback method: each outcome is a value, a TeleopError or an
// InternalFailure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/ffi/value_json.hpp"
#include "ffi/callbacks.hpp"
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

// What the fake host writes.
std::string_view g_bytes;
std::int8_t g_code = 0;

void host_answer(ByteBuffer* r, CallStatus* s) {
  const ByteBuffer b = buffer_of(g_bytes);
  if (g_code == 0) {
    *r = b;
  } else {
    s->code = g_code;
    s->error_buf = b;
  }
}
extern "C" {
void host_free(std::uint64_t) {}
std::uint64_t host_clone(std::uint64_t h) { return h; }
void host_method(std::uint64_t, ByteBuffer* r, CallStatus* s) { host_answer(r, s); }
void host_buffer(std::uint64_t, ByteBuffer a, ByteBuffer* r, CallStatus* s) {
  free_buffer(a);
  host_answer(r, s);
}
void host_bool(std::uint64_t, std::int8_t, ByteBuffer* r, CallStatus* s) { host_answer(r, s); }
void host_two(std::uint64_t, ByteBuffer a, ByteBuffer b, ByteBuffer* r, CallStatus* s) {
  free_buffer(a);
  free_buffer(b);
  host_answer(r, s);
}
}

template <class F>
void outcome(F&& f) {
  try {
    (void)f();  // a value or a TeleopError
  } catch (const teleop::binding::InternalFailure&) {
  }
}

void callbacks(const std::uint8_t* data, std::size_t size) {
  static const ArmCallbacksTable arm{host_free,   host_clone,  host_method, host_method, host_method, host_method,
                                     host_buffer, host_method, host_bool,   host_method, host_method};
  static const OperatorCallbacksTable op{host_free, host_clone, host_method, host_method};
  static const RpcCallbackTable rpc{host_free, host_clone, host_two};
  static const CloudHooksTable hooks{host_free, host_clone, host_method, host_method};
  register_table(&arm);
  register_table(&op);
  register_table(&rpc);
  register_table(&hooks);
  if (size == 0) return;
  static constexpr std::int8_t kCodes[] = {0, 1, 2, 7};
  g_code = kCodes[data[0] % 4];
  g_bytes = {reinterpret_cast<const char*>(data + 1), size - 1};
  const auto a = lift_arm_callbacks(1, "driver");
  outcome([&] { return a->descriptor(); });
  outcome([&] { return a->limits(); });
  outcome([&] { return a->read_joints(); });
  outcome([&] { return a->read_images(); });
  outcome([&] { return a->write_joints({{"j", 1.0}}); });
  outcome([&] { return a->telemetry(); });
  outcome([&] { return a->torque_enable(false); });
  outcome([&] { return a->connect(); });
  outcome([&] {
    a->disconnect();
    return 0;
  });
  const auto o = lift_operator_callbacks(1, "source");
  outcome([&] { return o->descriptor(); });
  outcome([&] { return o->read_joints(); });
  outcome([&] { return lift_rpc_callback(1, "handler")->call("m", "{}"); });
  const auto h = lift_cloud_hooks(1, "hooks");
  outcome([&] { return h->start(); });
  outcome([&] { return h->stop(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xFF) {
    callbacks(data + 1, size - 1);
    return 0;
  }
  pick(data[0], data + 1, size - 1, AllDecodedTypes{});
  return 0;
}
