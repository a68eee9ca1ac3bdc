// The cost the binding interface adds to a call, each beside the same work
// done directly in the same run (the anchor):
// - RecorderHandle::state through its export (clone, call, serialise the
//   4-byte result, release; the host frees the buffer) beside the direct call;
// - read_joints of 7 joints through the proxy into a C++ host table that
//   answers with a pre-encoded map (copied into a library buffer, as a host
//   must), beside a virtual call of a C++ ArmCallbacks returning the map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "binding/recorder_handle.hpp"
#include "ffi/buffer.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/codec.hpp"
#include "ffi/exports.hpp"
#include "ffi/objects.hpp"
#include "ffi/records.hpp"

namespace {

using namespace teleop;
using namespace teleop::ffi;
using Joints = std::map<std::string, double>;

std::uint64_t recorder() {
  static const std::uint64_t h = [] {
    CallStatus st{0, empty_buffer()};
    return tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(
        lower(binding::SessionConfig{"bench-rec", "", "recorder", "", "rec", true}),
        lower(binding::RecorderSettings{}), &st);
  }();
  return h;
}

void BM_AnchorRecorderStateDirect(benchmark::State& state) {
  binding::RecorderHandle& h = object_at<binding::RecorderHandle>(recorder());
  for (auto _ : state) benchmark::DoNotOptimize(h.state());
}
BENCHMARK(BM_AnchorRecorderStateDirect);

void BM_RecorderStateExport(benchmark::State& state) {
  const std::uint64_t h = recorder();
  for (auto _ : state) {
    CallStatus st{0, empty_buffer()};
    const ByteBuffer b =
        tarnwick_teleop_ffi_fn_method_recorderhandle_state(tarnwick_teleop_ffi_fn_clone_recorderhandle(h, &st), &st);
    benchmark::DoNotOptimize(b.data);
    free_buffer(b);
  }
}
BENCHMARK(BM_RecorderStateExport);

Joints seven_joints() {
  Joints j;
  for (int i = 0; i < 7; ++i) j["joint_" + std::to_string(i)] = 0.1 * i;
  return j;
}

class CxxArm final : public binding::ArmCallbacks {
 public:
  binding::DescriptorFfi descriptor() override { return {}; }
  std::vector<binding::JointLimit> limits() override { return {}; }
  std::expected<Joints, binding::TeleopError> read_joints() override { return joints_; }
  std::vector<binding::PushedFrame> read_images() override { return {}; }
  std::expected<void, binding::TeleopError> write_joints(const Joints&) override { return {}; }
  std::optional<binding::Telemetry> telemetry() override { return std::nullopt; }
  std::expected<void, binding::TeleopError> torque_enable(bool) override { return {}; }
  std::expected<void, binding::TeleopError> connect() override { return {}; }
  void disconnect() override {}

 private:
  Joints joints_ = seven_joints();
};

void BM_AnchorVirtualReadJoints(benchmark::State& state) {
  CxxArm arm;
  binding::ArmCallbacks* p = &arm;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    auto r = p->read_joints();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AnchorVirtualReadJoints);

const std::string& encoded_joints() {
  static const std::string bytes = [] {
    const ByteBuffer b = lower(seven_joints());
    std::string s(reinterpret_cast<const char*>(b.data), b.length);
    free_buffer(b);
    return s;
  }();
  return bytes;
}

extern "C" {
void bench_free(std::uint64_t) {}
std::uint64_t bench_clone(std::uint64_t h) { return h; }
void bench_unused(std::uint64_t, ByteBuffer*, CallStatus* s) { s->code = kUnexpected; }
void bench_read_joints(std::uint64_t, ByteBuffer* r, CallStatus*) { *r = buffer_of(encoded_joints()); }
}
const ArmCallbacksTable kTable{bench_free,   bench_clone,  bench_unused, bench_unused, bench_read_joints, bench_unused,
                               nullptr,      bench_unused, nullptr,      bench_unused, bench_unused};

void BM_ProxyReadJoints(benchmark::State& state) {
  tarnwick_teleop_ffi_fn_init_callback_vtable_armcallbacks(&kTable);
  (void)encoded_joints();
  const auto proxy = lift_arm_callbacks(1, "driver");
  binding::ArmCallbacks* p = proxy.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    auto r = p->read_joints();
    benchmark::DoNotOptimize(r);
  }
  state.counters["joints"] = static_cast<double>(p->read_joints()->size());
}
BENCHMARK(BM_ProxyReadJoints);

}  // namespace

BENCHMARK_MAIN();
