// The C interface beside what it wraps, in the same run:
// - teleop_follower_tick against FollowerHandle::tick (the anchor) on two
//   identical loopback followers over the same C arm table, no operator, so
//   periods carry no events: the difference is the C layer's own cost
//   (containment, packing, the empty list swap);
// - the event list installed from 3 events with ~200-byte payloads against
//   an empty one: the conversion cost per event;
// - CArmDriver::write_joints of a 7-joint target, allocations per period;
// - teleop_frame_acquire + teleop_frame_release of a 640x480 I420 frame
//   against a bare frame registry lookup (the anchor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/frames.hpp"
#include "binding/session.hpp"
#include "ffi/cabi.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;

struct Arm {
  const char* names[7] = {"j0", "j1", "j2", "j3", "j4", "j5", "j6"};
  teleop_group group{"arm", names, 7, "position", "rad"};
  double pose[7] = {};
  static teleop_descriptor describe(void* self) {
    return {"bench-arm", "bench", &static_cast<Arm*>(self)->group, 1, 1000};
  }
  static bool read(void* self, teleop_joints* out) {
    auto* a = static_cast<Arm*>(self);
    out->names = a->names;
    out->values = a->pose;
    out->count = 7;
    return true;
  }
  static bool write(void* self, const teleop_joints* j) {
    auto* a = static_cast<Arm*>(self);
    for (std::size_t i = 0; i < j->count && i < 7; ++i) a->pose[i] = j->values[i];
    return true;
  }
  static bool torque(void*, bool) { return true; }
  teleop_arm_driver table() { return {this, describe, nullptr, read, write, torque, nullptr, nullptr}; }
};

teleop_follower_settings settings() {
  teleop_follower_settings s{};
  s.control_hz = 1000;
  s.observation_hz = 1;
  s.telemetry_hz = 0;
  s.announce_hz = 0.1;
  s.host_clock = true;
  s.torque_control = true;
  s.watchdog_timeout_s = 1.0;
  s.max_staleness_ms = 1000;
  s.slew = 1.0;
  return s;
}

teleop_follower* make_follower(Arm& arm, const std::string& meeting) {
  const teleop_session_config c{meeting.c_str(), nullptr, "robot", nullptr, "bench-arm", true};
  const teleop_follower_settings s = settings();
  const teleop_arm_driver d = arm.table();
  teleop_follower* f = teleop_follower_new(&c, &s, &d);
  if (!f || teleop_follower_connect(f) != 1) std::abort();
  return f;
}

// Ticks a fresh follower on its own meeting; `tick` runs one period and
// returns its number of events.
template <class Tick>
void run_ticks(benchmark::State& state, const char* meeting, Tick tick) {
  Arm arm;
  teleop_follower* f = make_follower(arm, meeting);
  std::uint64_t now = 1'000'000;
  std::uint64_t events = 0;
  for (auto _ : state) {
    now += 1000;
    events += tick(f, now);
  }
  state.counters["events/period"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  teleop_follower_free(f);
  teleop_reset_loopback(meeting);
}

void BM_HandleTick(benchmark::State& state) {
  run_ticks(state, "cabi-bench-handle", [](teleop_follower* f, std::uint64_t now) -> std::uint64_t {
    auto plan = f->handle->tick(now);
    benchmark::DoNotOptimize(plan);
    return plan->events.size();
  });
}
BENCHMARK(BM_HandleTick);

void BM_CTick(benchmark::State& state) {
  run_ticks(state, "cabi-bench-c", [](teleop_follower* f, std::uint64_t now) -> std::uint64_t {
    const std::uint64_t packed = teleop_follower_tick(f, now);
    benchmark::DoNotOptimize(packed);
    return packed >> 32;
  });
}
BENCHMARK(BM_CTick);

void BM_InstallEvents(benchmark::State& state) {
  Arm arm;
  teleop_follower* f = make_follower(arm, "cabi-bench-install");
  std::vector<binding::TeleopEvent> list;
  for (int i = 0; i < state.range(0); ++i) {
    std::string payload = R"({"seq":)" + std::to_string(i) + R"(,"joints":{)";
    while (payload.size() < 190) payload += R"("j)" + std::to_string(payload.size()) + R"(":0.125,)";
    payload += R"("x":1}})";
    list.push_back({"applied", payload});
  }
  for (auto _ : state) benchmark::DoNotOptimize(f->install(list));
  state.counters["events"] = static_cast<double>(list.size());
  teleop_follower_free(f);
  teleop_reset_loopback("cabi-bench-install");
}
BENCHMARK(BM_InstallEvents)->Arg(0)->Arg(3);

void BM_WriteJoints(benchmark::State& state) {
  Arm arm;
  ffi::cabi::CArmDriver driver(arm.table());
  std::map<std::string, double> target;
  for (int i = 0; i < 7; ++i) target.emplace("j" + std::to_string(i), 0.1 * i);
  (void)driver.write_joints(target);  // the first period sizes the buffers
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    target.begin()->second += 1e-6;
    benchmark::DoNotOptimize(driver.write_joints(target));
  }
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_WriteJoints);

struct Registered {
  std::shared_ptr<binding::FrameSlots> slots = std::make_shared<binding::FrameSlots>();
  std::uint64_t id = binding::frames::register_slots(slots);
  Registered() {
    binding::FrameSlots::Table t;
    binding::FrameSlot s;
    s.bytes = std::make_shared<const std::vector<std::uint8_t>>(640 * 480 * 3 / 2, 7);
    s.width = 640;
    s.height = 480;
    s.format = binding::kSlotI420;
    s.frame_id = 1;
    t.emplace("front", s);
    slots->replace(std::move(t));
  }
  ~Registered() { binding::frames::unregister(id); }
};

void BM_RegistryLookup(benchmark::State& state) {
  Registered r;
  for (auto _ : state) benchmark::DoNotOptimize(binding::frames::lookup(r.id));
}
BENCHMARK(BM_RegistryLookup);

void BM_FrameAcquireRelease(benchmark::State& state) {
  Registered r;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    teleop_frame f{};
    if (teleop_frame_acquire(r.id, "front", &f) != 1) std::abort();
    benchmark::DoNotOptimize(f.data);
    teleop_frame_release(&f);
  }
  state.counters["allocs/frame"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_FrameAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
