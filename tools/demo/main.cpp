// The main job: a follower on a simulated arm, an operator's leader and a
// recorder, each through its handle on its own thread, in one loopback
// meeting for a few seconds; then what happened, and whether every session
// directory is complete.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/room.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: teleop_demo [--seconds N] [--out DIR] [--damage D,U,R] [--host-clock] [--connect-order ORDER]\n"
    "\n"
    "Runs three peers in one in-process loopback room, each on its own thread:\n"
    "  a follower on a simulated 6-joint arm at 1 kHz with two test-pattern\n"
    "    cameras (640x480, 30 fps), recording under DIR/follower;\n"
    "  a leader whose simulated operator starts at the arm's pose, at 200 Hz,\n"
    "    receiving synced observations, recording under DIR/leader;\n"
    "  a recorder pumping at 50 Hz into DIR/recorder.\n"
    "The leader claims control, squeezes the deadman, opens an episode, streams\n"
    "a smooth trajectory, sends one action chunk and one RPC, ends the episode\n"
    "and releases; then the peers stop in order and the summary is printed.\n"
    "\n"
    "  --seconds N          seconds of streaming, 0.5 to 3600 (default 5)\n"
    "  --out DIR            output folder (default demo-out)\n"
    "  --damage D,U,R       on every link drop every D-th, duplicate every U-th and\n"
    "                       hold back every R-th data payload; 0 turns one off\n"
    "                       (default: no damage)\n"
    "  --host-clock         the follower and the leader run on the instants the\n"
    "                       demo hands to tick() instead of their own clocks\n"
    "  --connect-order ORD  the letters f (follower), l (leader) and r (recorder)\n"
    "                       in the order they connect (default flr)\n"
    "  --help               this text\n"
    "\n"
    "Exits 0 when every session directory is complete, 1 when one is not, 2 on\n"
    "bad arguments.\n";

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || p != end || text.empty()) return std::nullopt;
  return v;
}

std::optional<teleop::transport::LoopbackNet::Damage> parse_damage(std::string_view text) {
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
  return teleop::transport::LoopbackNet::Damage{parts[0], parts[1], parts[2]};
}

std::string ms(const std::optional<double>& v) { return v ? fmt::format("{:.3f} ms", *v) : "-"; }

void line(std::string_view label, const std::string& value) { fmt::print("  {:<24}{}\n", label, value); }

int bad(std::string_view what) {
  fmt::print(stderr, "teleop_demo: {}\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  teleop::demo::RoomOptions o;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (a == "--host-clock") {
      o.host_clock = true;
    } else if (a == "--seconds" && has_value) {
      const auto v = parse_number<double>(args[++i]);
      if (!v) return bad(fmt::format("--seconds takes a number, got {}", args[i]));
      o.seconds = *v;
    } else if (a == "--out" && has_value) {
      o.out = std::string(args[++i]);
      if (o.out.empty()) return bad("--out takes a folder, got an empty text");
    } else if (a == "--damage" && has_value) {
      const auto d = parse_damage(args[++i]);
      if (!d) return bad(fmt::format("--damage takes three whole numbers D,U,R, got {}", args[i]));
      o.damage = *d;
    } else if (a == "--connect-order" && has_value) {
      o.connect_order = std::string(args[++i]);
    } else {
      fmt::print(stderr, "teleop_demo: unknown or incomplete argument {}\n\n{}", a, kUsage);
      return 2;
    }
  }
  if (auto why = teleop::demo::refusal(o)) return bad(*why);

  const auto run = teleop::demo::run_room(o);
  if (!run) {
    fmt::print(stderr, "teleop_demo: {}\n", run.error());
    return 1;
  }
  const teleop::demo::RoomSummary& s = *run;
  fmt::print("loopback room: follower 1 kHz, leader 200 Hz, recorder 50 Hz, {:.1f} s of streaming{}{}\n\n",
             o.seconds, o.host_clock ? ", host clocks" : "",
             o.damage ? fmt::format(", damage drop 1/{} dup 1/{} hold 1/{} (0: off)", o.damage->drop_every,
                                    o.damage->dup_every, o.damage->reorder_every)
                      : "");
  line("commands sent", fmt::format("{}", s.commands_sent));
  line("commands applied", fmt::format("{} distinct, in {} follower periods that applied one (the follower "
                                       "applies at 1 kHz, the leader sends at 200 Hz: a command covers several periods)",
                                       s.commands_distinct, s.commands_applied));
  line("commands lost", fmt::format("{} (sequence gaps at the follower: frames the net never delivered)",
                                    s.commands_lost));
  line("commands stale", fmt::format("{} (older than the staleness limit when they arrived)", s.commands_stale));
  line("clamped", fmt::format("{} (position or slew limits that cut a command)", s.clamped));
  line("watchdog trips",
       s.watchdog_trips <= 1
           ? fmt::format("{} (the hold at connect, before any command, counts as one: commands never stopped)",
                         s.watchdog_trips)
           : fmt::format("{} (the hold at connect counts as one; each other is a gap in the commands longer "
                         "than the watchdog time)",
                         s.watchdog_trips));
  line("command to applied", fmt::format("p50 {} p99 {} (the leader's tick that sent a command to the first "
                                         "follower period that applied it; budget {}: one follower period plus 50 us)",
                                         ms(s.latency_p50_ms), ms(s.latency_p99_ms), ms(s.latency_budget_ms)));
  line("glass to glass", fmt::format("p50 {} p95 {} (bound {}: one camera period plus the joiner's wait)",
                                     ms(s.glass_p50_ms), ms(s.glass_p95_ms), ms(s.glass_bound_ms)));
  line("observations", fmt::format("{}", s.observations));
  line("synced rows", fmt::format("{} (coverage {:.3f}, skew p50 {:.3f} ms, unsynced frames {})", s.synced_rows,
                                  s.quality.coverage, s.quality.skew_p50_ms, s.quality.frames_unsynced));
  line("action chunk / rpc", fmt::format("{} / {}", s.chunk_ok ? "sent" : "failed", s.rpc_ok ? "answered" : "failed"));
  for (const auto& e : s.recorder_episodes) {
    line(fmt::format("recorder episode"), fmt::format("{}: {} rows, {} images, {} drops{}", e.id, e.rows, e.images,
                                                      e.dropped, e.missing ? fmt::format(", {} missing", e.missing) : ""));
  }
  {
    const auto& d = s.drops;
    std::string text = d.total() == 0 ? std::string("none (every queue, inbox and writer kept up)")
                                      : fmt::format("follower queue {}, leader queue {}, leader row triggers {}, "
                                                    "recorder inbox {}",
                                                    d.follower_queue, d.leader_queue, d.leader_triggers,
                                                    d.recorder_inbox);
    for (const auto& [key, n] : d.writers) text += fmt::format(", {} {}", key, n);
    line("dropped", text);
    std::string unlabelled;
    for (const auto& [key, n] : d.unlabelled) unlabelled += fmt::format("{}{} {}", unlabelled.empty() ? "" : ", ", key, n);
    if (!unlabelled.empty()) {
      line("rows without action", unlabelled + " (not lost: the leader records no actions, and an episode's last "
                                               "observation has none after it)");
    }
  }
  for (const auto& id : s.follower_episodes) line("closed episode", id);
  for (const auto& d : s.dirs) line("session directory", d.string());
  if (!s.complete()) {
    fmt::print("\nincomplete:\n");
    for (const auto& p : s.problems) fmt::print("  {}\n", p);
    return 1;
  }
  fmt::print("\nevery session directory is complete\n");
  return 0;
}
