// The main job: a robot and an operator over the in-process loopback net for
// a few simulated seconds, then the session's figures.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/loopback_session.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: teleop_demo [--seconds N] [--damage D,U,R]\n"
    "\n"
    "Runs a 6-joint robot and an operator through the in-process loopback net at\n"
    "200 Hz on a simulated clock: the operator claims control, squeezes the deadman\n"
    "once aligned and streams a sine per joint; the robot clamps and applies the\n"
    "commands to a simulated arm. Prints the session's figures. Delivery on the\n"
    "loopback net is instant, so round trips read 0 and staleness shows only what\n"
    "the damage held back; obs-to-applied is the age of the observation a command\n"
    "answered when it was applied.\n"
    "\n"
    "  --seconds N     simulated seconds of streaming (default 5, at most 3600)\n"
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

  teleop::demo::SessionOptions options;
  options.damage = damage;
  const auto started = std::chrono::steady_clock::now();
  auto session = teleop::demo::LoopbackSession::create(options);
  if (!session) {
    fmt::print(stderr, "teleop_demo: {}\n", session.error());
    return 1;
  }
  auto& s = **session;
  s.claim();
  s.run(seconds);
  const teleop::demo::SessionReport r = s.report();
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  const auto& rx = r.robot_rx;
  fmt::print("loopback session: {} joints at {} Hz for {:.3f} s simulated ({} periods)\n", options.joints,
             options.rate_hz, r.simulated_s, r.periods);
  fmt::print("damage on every link: drop {}, duplicate {}, reorder {}\n\n", every(damage.drop_every),
             every(damage.dup_every), every(damage.reorder_every));
  line("reached active", r.first_active_s ? fmt::format("yes, at {:.3f} s", *r.first_active_s) : "no");
  line("commands sent", fmt::format("{}", r.commands_sent));
  line("commands arrived", fmt::format("{} (net dropped {})", r.commands_arrived, r.net_dropped_commands));
  line("commands accepted", fmt::format("{} (in sequence)", rx.frames_recv_in));
  line("targets applied", fmt::format("{} ({} bus writes)", r.commands_applied, r.writes));
  line("commands lost", fmt::format("{}", rx.frames_lost_in));
  line("duplicates seen", fmt::format("{}", rx.frames_rejected_duplicate));
  line("reorders seen", fmt::format("{}", rx.frames_rejected_reorder));
  line("stale rejected", fmt::format("{}", r.rejected_stale));
  line("clamped (position)", fmt::format("{}", r.clamped_position));
  line("clamped (slew)", fmt::format("{}", r.clamped_slew));
  line("obs-to-applied p50/p95", fmt::format("{} / {}", ms(r.obs_to_applied_p50_ms), ms(r.obs_to_applied_p95_ms)));
  line("staleness p95/max", fmt::format("{} / {}", ms(r.staleness_p95_ms), ms(r.staleness_max_ms)));
  line("round trip (operator)", ms(r.rtt_operator_ms));
  line("round trip (robot)", ms(r.rtt_robot_ms));
  line("tracking error", fmt::format("{:.4f} rad (worst joint, at the end)", r.max_tracking_error));
  line("watchdog trips", fmt::format("{}", r.watchdog_trips));
  line("final safe state", r.final_reason ? fmt::format("{} ({})", teleop::word(r.final_state),
                                                        teleop::word(*r.final_reason))
                                          : std::string(teleop::word(r.final_state)));
  line("delivery digest", fmt::format("{:08x}", r.digest));
  line("wall time", fmt::format("{:.1f} ms", wall_ms));
  return r.first_active_s ? 0 : 1;
}
