// The main job: a robot (the follower runtime, paced on the machine's clock)
// and an operator (a leader core on its own thread) over the in-process
// loopback net for a few seconds, then the session's figures.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "demo/loopback_session.hpp"
#include "follower/runtime.hpp"
#include "sim/arm_driver.hpp"
#include "transport/loopback.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: teleop_demo [--seconds N] [--damage D,U,R]\n"
    "\n"
    "Runs a 6-joint robot with one test-pattern camera and an operator through the\n"
    "in-process loopback net at 200 Hz in real time: the operator claims control,\n"
    "squeezes the deadman once aligned and streams a sine per joint; the robot's\n"
    "runtime clamps and applies the commands to a simulated arm, publishes its\n"
    "camera and watches for a silent host. Prints the session's figures. Delivery\n"
    "on the loopback net is instant, so staleness shows only what the damage held\n"
    "back; obs-to-applied is the age of the observation a command answered when\n"
    "it was applied.\n"
    "\n"
    "  --seconds N     seconds of streaming (default 5, at most 3600)\n"
    "  --damage D,U,R  on every link drop every D-th, duplicate every U-th and\n"
    "                  hold back (reorder) every R-th data payload; 0 turns one\n"
    "                  off (default 50,0,0: one payload in fifty lost)\n"
    "  --help          this text\n"
    "\n"
    "Exits 0 when the robot reached the active state, 1 when it never did, 2 on\n"
    "bad arguments.\n";

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || p != end || text.empty()) return std::nullopt;
  return v;
}

std::optional<teleop::LoopbackNet::Damage> parse_damage(std::string_view text) {
  std::vector<std::uint32_t> parts;
  while (true) {
    const auto comma = text.find(',');
    auto n = parse_number<std::uint32_t>(text.substr(0, comma));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return teleop::LoopbackNet::Damage{parts[0], parts[1], parts[2]};
}

std::string every(std::uint32_t n) { return n == 0 ? "off" : fmt::format("1/{}", n); }

std::string ms(const std::optional<double>& v) { return v ? fmt::format("{:.3f} ms", *v) : "-"; }

void line(std::string_view label, const std::string& value) { fmt::print("  {:<26}{}\n", label, value); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  teleop::LoopbackNet::Damage damage{50, 0, 0};
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    const bool has_value = i + 1 < args.size();
    if (a == "--seconds" && has_value) {
      const auto v = parse_number<double>(args[++i]);
      if (!v || !(*v >= 0.0 && *v <= 3600.0)) {
        fmt::print(stderr, "teleop_demo: --seconds takes a number from 0 to 3600, got {}\n", args[i]);
        return 2;
      }
      seconds = *v;
    } else if (a == "--damage" && has_value) {
      const auto d = parse_damage(args[++i]);
      if (!d) {
        fmt::print(stderr, "teleop_demo: --damage takes three whole numbers D,U,R, got {}\n", args[i]);
        return 2;
      }
      damage = *d;
    } else {
      fmt::print(stderr, "teleop_demo: unknown or incomplete argument {}\n\n{}", a, kUsage);
      return 2;
    }
  }

  using namespace teleop;
  demo::SessionOptions options;
  const auto started = std::chrono::steady_clock::now();
  const RobotDescriptor descriptor = sim::numbered_arm(options.joints, options.rate_hz);
  auto net = LoopbackNet::create();
  if (auto r = net->set_damage(damage.drop_every, damage.dup_every, damage.reorder_every); !r) {
    fmt::print(stderr, "teleop_demo: {}\n", r.error().message());
    return 1;
  }

  // The robot: the follower runtime over the simulated arm, one camera.
  auto clock = std::make_shared<util::SystemClock>();
  JointMap rest;
  JointLimits limits;
  for (std::string_view name : descriptor.joint_names()) {
    rest.emplace(std::string(name), 0.0);
    limits.emplace(std::string(name), std::pair{-options.position_limit, options.position_limit});
  }
  auto arm = std::make_shared<sim::SimArmDriver>(descriptor, rest, options.arm_tau_s, limits);
  const double period_s = 1.0 / options.rate_hz;
  arm->on_write([&arm, period_s](const JointMap&) { arm->advance(period_s); });
  follower::FollowerCfg cfg;
  cfg.safety = options.safety;
  cfg.control_hz = options.rate_hz;
  cfg.cameras = {CameraSpec{"front", 320, 240, 30}};
  auto robot_member = net->join("robot");
  if (!robot_member) {
    fmt::print(stderr, "teleop_demo: {}\n", robot_member.error().message());
    return 1;
  }
  auto made = follower::FollowerRuntime::create(cfg, *robot_member, arm, clock);
  if (!made) {
    fmt::print(stderr, "teleop_demo: {}\n", made.error().message());
    return 1;
  }
  follower::FollowerRuntime& robot = **made;
  if (auto r = robot.connect(); !r) {
    fmt::print(stderr, "teleop_demo: {}\n", follower::message(r.error()));
    return 1;
  }
  robot.start_cameras({std::make_shared<TestPatternSource>("front", 320, 240, 30, clock)});

  // The operator: a leader core on its own thread at the same rate, on a
  // clock that follows the machine's.
  LeaderCoreCfg lcfg;
  lcfg.publish_hz = options.rate_hz;
  lcfg.max_misalignment = options.max_misalignment;
  auto leader_core = LeaderCore::create(descriptor, lcfg);
  auto op_member = net->join("operator");
  if (!leader_core || !op_member) {
    fmt::print(stderr, "teleop_demo: the operator could not join\n");
    return 1;
  }
  auto op_clock = std::make_shared<sim::SimClock>();
  auto op = std::make_shared<demo::LeaderSink>(std::move(*leader_core), op_clock, "operator");
  op->bind(*op_member);
  (*op_member)->attach(op);
  op->request_descriptor();
  op->claim();
  std::atomic<bool> done{false};
  std::optional<double> armed_at;
  std::thread op_thread([&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto deadline = t0;
    const auto period = std::chrono::microseconds(1'000'000 / options.rate_hz);
    while (!done.load(std::memory_order_acquire)) {
      const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      const auto us = static_cast<std::uint64_t>(now_us.count());
      if (us > op_clock->now_us()) op_clock->advance(us - op_clock->now_us());
      const bool squeezed = op->inspect([](const LeaderCore& c) { return c.deadman(); });
      if (squeezed && !armed_at) armed_at = op_clock->now_s();
      const JointMap pose = armed_at ? demo::trajectory(options, op_clock->now_s() - *armed_at) : rest;
      op->period(pose, (*op_member)->stats());
      deadline += period;
      std::this_thread::sleep_until(deadline);
    }
  });

  // The robot's loop: run() a second at a time, its events taken each time.
  const auto periods = static_cast<std::uint64_t>(std::llround(seconds * options.rate_hz));
  std::vector<follower::RuntimeEvent> events;
  std::optional<double> first_active;
  std::uint64_t clamped_position = 0;
  std::uint64_t clamped_slew = 0;
  std::uint64_t observed = 0;
  for (std::uint64_t done_periods = 0; done_periods < periods;) {
    const std::uint64_t n = std::min<std::uint64_t>(options.rate_hz, periods - done_periods);
    if (auto r = robot.run(options.rate_hz, n); !r) {
      fmt::print(stderr, "teleop_demo: {}\n", r.error().message);
      break;
    }
    done_periods += n;
    robot.take_events_into(events);
    for (const follower::RuntimeEvent& e : events) {
      const auto* c = e.get<FollowerEvent>();
      if (c == nullptr) continue;
      if (const auto* s = c->get<FollowerEvent::SafeState>(); s && s->state == SafeState::Active && !first_active) {
        first_active = clock->mono_s() - robot.start_mono_s();
      }
      if (const auto* l = c->get<FollowerEvent::Limited>()) {
        ++(l->limit.rule == LimitRule::Position ? clamped_position : clamped_slew);
      }
      if (c->get<FollowerEvent::Observed>()) ++observed;
    }
  }
  done = true;
  op_thread.join();

  const double wall = clock->wall_ms();
  const double now_s = clock->mono_s();
  demo::SessionReport r;  // the figures the simulated session reports, where they apply
  r.first_active_s = first_active;
  r.clamped_position = clamped_position;
  r.clamped_slew = clamped_slew;
  {
    auto core = robot.shared()->core().lock();
    if (!core) {
      fmt::print(stderr, "teleop_demo: {}\n", core.error().message);
      return 1;
    }
    demo::robot_figures(**core, now_s, wall, r);
  }
  op->inspect([&r](const LeaderCore& c) {
    r.commands_sent = c.counters().commands_sent;
    r.rtt_operator_ms = c.rtt_ms();
  });
  const auto net_dropped = net->dropped("operator", "robot");
  const auto dropped_commands = net_dropped.find(static_cast<std::uint8_t>(FrameKind::Command));
  
  const JointMap target = arm->target();
  const JointMap pose = arm->pose();
  for (const auto& [joint, value] : target) {
    if (auto it = pose.find(joint); it != pose.end()) {
      r.max_tracking_error = std::max(r.max_tracking_error, std::fabs(value - it->second));
    }
  }
  const auto cameras = robot.pinned_bitrates(wall);
  const auto metrics = robot.runtime_metrics();
  r.writes = arm->writes();
  (void)robot.disconnect();
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  fmt::print("loopback session: {} joints at {} Hz for {:.3f} s in real time ({} periods)\n", options.joints,
             options.rate_hz, seconds, periods);
  fmt::print("damage on every link: drop {}, duplicate {}, reorder {}\n\n", every(damage.drop_every),
             every(damage.dup_every), every(damage.reorder_every));
  line("reached active", r.first_active_s ? fmt::format("yes, at {:.3f} s", *r.first_active_s) : "no");
  line("commands sent", fmt::format("{}", r.commands_sent));
  line("commands accepted", fmt::format("{} (in sequence; net dropped {})", r.robot_rx.frames_recv_in,
                                        dropped_commands == net_dropped.end() ? 0 : dropped_commands->second));
  line("targets applied", fmt::format("{} ({} bus writes)", r.commands_applied, r.writes));
  line("commands lost", fmt::format("{}", r.robot_rx.frames_lost_in));
  line("duplicates seen", fmt::format("{}", r.robot_rx.frames_rejected_duplicate));
  line("reorders seen", fmt::format("{}", r.robot_rx.frames_rejected_reorder));
  line("stale rejected", fmt::format("{}", r.rejected_stale));
  line("clamped (position)", fmt::format("{}", r.clamped_position));
  line("clamped (slew)", fmt::format("{}", r.clamped_slew));
  line("observations", fmt::format("{}", observed));
  line("obs-to-applied p50/p95", fmt::format("{} / {}", ms(r.obs_to_applied_p50_ms), ms(r.obs_to_applied_p95_ms)));
  line("staleness p95/max", fmt::format("{} / {}", ms(r.staleness_p95_ms), ms(r.staleness_max_ms)));
  line("round trip (operator)", ms(r.rtt_operator_ms));
  line("round trip (robot)", ms(r.rtt_robot_ms));
  line("tracking error", fmt::format("{:.4f} rad (worst joint, at the end)", r.max_tracking_error));
  line("watchdog trips", fmt::format("{}", r.watchdog_trips));
  line("final safe state", r.final_reason ? fmt::format("{} ({})", word(r.final_state), word(*r.final_reason))
                                          : std::string(word(r.final_state)));
  if (cameras) {
    for (const json::Map& c : *cameras) {
      line(fmt::format("camera {}", c.value("label", "")),
           fmt::format("{} frames published, {} captured", c.value("published", std::uint64_t{0}),
                       c.value("captured", std::uint64_t{0})));
    }
  }
  if (metrics) line("runtime metrics", metrics->dump());
  line("wall time", fmt::format("{:.1f} ms", wall_ms));
  return r.first_active_s ? 0 : 1;
}
